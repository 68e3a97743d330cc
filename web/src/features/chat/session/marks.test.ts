// Reactions and favourites of older pages survive the merges that follow every turn.
import { afterEach, describe, expect, it } from "vitest";
import { FavoritesStore } from "../stores/favorites";
import { ReactionsStore } from "../stores/reactions";
import { connected, flush, type Harness } from "./testkit";

let h: Harness;
afterEach(() => h?.store.destroy());

describe("marks across merges", () => {
  it.each([
    ["a like and a favourite on an older page", { reaction: "like" as const, favorite: true }, ["like", true]],
    ["no marks on an older page", {}, [null, false]],
  ])("%s: kept after a turn's merge", async (_n, marks, want) => {
    const reactions = new ReactionsStore(async () => {});
    const favorites = new FavoritesStore(async () => ({}));
    const fillFrom = (batch: Parameters<ReactionsStore["fill"]>[0], held: Parameters<ReactionsStore["fill"]>[1]) => {
      reactions.fill(batch, held);
      favorites.fill(batch, held);
    };
    h = await connected({ stores: { fillFrom, pushTodos: () => {}, loadTodos: () => {}, loadTodosIfNeeded: () => {} } });
    for (let i = 1; i <= 120; i++) h.server.store(i % 2 ? "user" : "assistant", `m${i}`, i === 4 ? marks : {});
    const page = (from: number, to: number) => h.server.history.slice(from - 1, to).map((m) => ({ ...m }));
    // The view: the newest page, then two older ones as the user scrolls up.
    h.store.setMessages(page(71, 120));
    fillFrom(page(71, 120), h.store.getState().messages);
    h.store.prependMessages(page(21, 70));
    fillFrom(page(21, 70), h.store.getState().messages);
    h.store.prependMessages(page(1, 20));
    fillFrom(page(1, 20), h.store.getState().messages);
    expect([reactions.get(4), favorites.get(4)]).toEqual(want);
    h.socket().frame({ event: "turn_end", turn_id: "t" });
    await flush();
    expect(h.server.historyCalls).toBe(1);
    expect([reactions.get(4), favorites.get(4)]).toEqual(want);
  });
});

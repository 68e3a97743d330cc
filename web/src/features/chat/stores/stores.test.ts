import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../messages/message";
import { FavoritesStore } from "./favorites";
import { ReactionsStore } from "./reactions";
import { TodosStore, type TodoItem } from "./todos";

const m = (id: number, extra: Partial<ChatMessage>) => ({ id, ...extra }) as ChatMessage;
afterEach(() => vi.restoreAllMocks());

describe("reactions", () => {
  it("fills from a batch by replacing the map", () => {
    const store = new ReactionsStore(async () => {});
    store.fill([m(1, { reaction: "like" }), m(2, { reaction: "dislike" })]);
    store.fill([m(3, { reaction: "like" })]);
    expect([store.get(1), store.get(3)]).toEqual([null, "like"]);
  });

  it.each([
    ["like on nothing", null, "like", "like"],
    ["like on like clears", "like", "like", null],
    ["dislike on like", "like", "dislike", "dislike"],
  ] as const)("toggle: %s", async (_n, start, value, want) => {
    const sent: unknown[] = [];
    const store = new ReactionsStore(async (...a) => void sent.push(a));
    if (start) store.fill([m(5, { reaction: start })]);
    await store.toggle(9, 5, value);
    expect(store.get(5)).toBe(want);
    expect(sent).toEqual([[9, 5, want]]);
  });

  it("returns to the previous value when the server refuses", async () => {
    const store = new ReactionsStore(async () => {
      throw new Error("403");
    });
    store.fill([m(5, { reaction: "dislike" })]);
    const p = store.set(1, 5, "like");
    expect(store.get(5)).toBe("like");
    await expect(p).rejects.toThrow("403");
    expect(store.get(5)).toBe("dislike");
  });

  it("a late refusal does not undo a newer change", async () => {
    let rejectFirst!: (e: Error) => void;
    const store = new ReactionsStore((_a, _m, v) =>
      v === "like" ? new Promise((_, rej) => (rejectFirst = rej)) : Promise.resolve(),
    );
    const first = store.set(1, 5, "like");
    await store.set(1, 5, "dislike");
    rejectFirst(new Error("late"));
    await expect(first).rejects.toThrow();
    expect(store.get(5)).toBe("dislike");
  });
});

describe("favourites", () => {
  it.each([
    ["server says favorited", false, { status: "favorited" }, true],
    ["server says removed", true, { status: "unfavorited" }, false],
    ["server's answer wins over the flip", false, { status: "unfavorited" }, false],
  ])("%s", async (_n, start, answer, want) => {
    const store = new FavoritesStore(async () => answer);
    store.fill(start ? [m(4, { favorite: true })] : []);
    await store.toggle(2, 4);
    expect(store.get(4)).toBe(want);
    expect(store.lastChange).toEqual({ msgId: 4, agentId: 2, favorited: want });
  });

  it("flips at once and returns on failure", async () => {
    let reject!: (e: Error) => void;
    const store = new FavoritesStore(() => new Promise((_, rej) => (reject = rej)));
    const p = store.toggle(2, 4);
    expect(store.get(4)).toBe(true);
    reject(new Error("x"));
    await expect(p).rejects.toThrow("x");
    expect([store.get(4), store.lastChange]).toEqual([false, null]);
  });
});

describe("todos", () => {
  const item = (id: number, status: string, extra: Record<string, unknown> = {}): TodoItem =>
    ({ id, agent_id: 1, position: id, content: `t${id}`, status, priority: "medium", created_at: "c", updated_at: "u", ...extra }) as TodoItem;

  it("keeps valid pushed items and warns about the rest", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = new TodosStore(async () => []);
    store.push(1, [item(1, "pending"), item(2, "done"), item(3, "completed", { priority: "urgent" }), item(4, "completed", { id: "4" })]);
    expect(store.list(1).map((t) => t.id)).toEqual([1]);
    expect(warn).toHaveBeenCalledWith("todo.updated: dropped 3/4 malformed items for agent 1");
    store.push(1, { not: "a list" });
    expect([store.list(1), store.isLoaded(1)]).toEqual([[], true]);
  });

  it("summarises an agent's list", () => {
    const store = new TodosStore(async () => []);
    store.push(1, ["pending", "in_progress", "completed", "completed", "cancelled"].map((s, i) => item(i, s)));
    expect(store.summary(1)).toEqual({ total: 5, completed: 2, inProgress: 1, cancelled: 1, active: 4 });
  });

  it("the newest list wins over a load that was asked for before it", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const store = new TodosStore(() => new Promise((res) => answers.push(res)));
    const early = store.loadFor(1);
    store.push(1, [item(2, "pending")]);
    answers[0]([item(1, "pending")]);
    await early;
    expect(store.list(1).map((t) => t.id)).toEqual([2]);

    // Two loads: the later one's answer stands, whichever arrives last.
    const first = store.loadFor(1);
    const second = store.loadFor(1);
    answers[2]([item(3, "pending")]);
    await second;
    answers[1]([item(4, "pending")]);
    await first;
    expect(store.list(1).map((t) => t.id)).toEqual([3]);
  });

  it("loading replaces the list; a failed load changes nothing", async () => {
    let fail = false;
    const store = new TodosStore(async () => {
      if (fail) throw new Error("down");
      return [item(7, "pending")];
    });
    expect(store.isLoaded(3)).toBe(false);
    await store.loadFor(3);
    fail = true;
    await store.loadFor(3);
    expect(store.list(3).map((t) => t.id)).toEqual([7]);
  });
});

describe("marks from every page of history", () => {
  type Fill = [batch: ChatMessage[], held?: ChatMessage[]];
  const cases: { name: string; fills: Fill[]; want: [number, string | null, boolean][] }[] = [
    {
      name: "an older page's marks stay when the newest page is merged",
      fills: [[[m(1, { reaction: "like", favorite: true })]], [[m(60, {})], [m(1, {}), m(60, {})]]],
      want: [[1, "like", true], [60, null, false]],
    },
    {
      name: "a page takes its messages' own values: a mark the server dropped goes",
      fills: [[[m(1, { reaction: "like", favorite: true })]], [[m(1, {})], [m(1, {})]]],
      want: [[1, null, false]],
    },
    {
      name: "entries of messages no longer held go",
      fills: [[[m(1, { reaction: "dislike", favorite: true }), m(2, { reaction: "like" })]], [[m(2, { reaction: "like" })], [m(2, {})]]],
      want: [[1, null, false], [2, "like", false]],
    },
    {
      name: "local copies carry no marks",
      fills: [[[m(-1, { reaction: "like", favorite: true })]]],
      want: [[-1, null, false]],
    },
  ];
  it.each(cases)("$name", ({ fills, want }) => {
    const r = new ReactionsStore(async () => {});
    const f = new FavoritesStore(async () => ({}));
    for (const [batch, held] of fills) {
      r.fill(batch, held);
      f.fill(batch, held);
    }
    expect(want.map(([id]) => [id, r.get(id), f.get(id)])).toEqual(want);
  });

  it("a page taken in while a change is under way does not undo it", async () => {
    let answer!: (v: { status: string }) => void;
    const f = new FavoritesStore(() => new Promise((res) => (answer = res)));
    let done!: () => void;
    const r = new ReactionsStore(() => new Promise<void>((res) => (done = res)));
    const toggled = f.toggle(1, 5);
    const reacted = r.toggle(1, 5, "like");
    f.fill([m(5, {})]);
    r.fill([m(5, {})]);
    expect([f.get(5), r.get(5)]).toEqual([true, "like"]);
    answer({ status: "favorited" });
    done();
    await Promise.all([toggled, reacted]);
    f.fill([m(5, {})]);
    expect(f.get(5)).toBe(false); // once settled, the next page decides again
  });
});

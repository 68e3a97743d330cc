import { describe, expect, it } from "vitest";
import { derived, SmallStore } from "./small-store";

describe("a derived part of a store", () => {
  it("tells its listeners only of changes of the part, and leaves the source when nobody listens", () => {
    const source = new SmallStore({ panel: "", id: 0, input: "" });
    const part = derived(source, (s) => (s.panel === "reasoning" ? s.id : null));
    const heard: (number | null)[] = [];
    const stop = part.subscribe(() => heard.push(part.getState()));
    source.set({ input: "a" });
    source.set({ id: 5 });
    source.set({ panel: "reasoning" });
    source.set({ input: "ab" });
    source.set({ id: 6 });
    source.set({ panel: "" });
    expect(heard).toEqual([5, 6, null]);
    stop();
    source.set({ panel: "reasoning", id: 7 });
    expect(heard).toEqual([5, 6, null]);
    expect(part.getState()).toBe(7); // read afresh while nobody listens
    const again: (number | null)[] = [];
    part.subscribe(() => again.push(part.getState()));
    source.set({ id: 8 });
    expect(again).toEqual([8]);
  });
});

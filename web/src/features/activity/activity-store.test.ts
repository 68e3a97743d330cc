import { describe, expect, it } from "vitest";
import type { ActivityEntry, ActivityFilter, ActivityPage } from "./activity-format";
import { ActivityStore, CHANGED_SINCE, LIVE_MS, PAGE, type ActivityBridge } from "./activity-store";

const entry = (id: number, agentName = "Ассистент"): ActivityEntry => ({
  id, callId: `c${id}`, agentId: 1, agentName, tool: "read_file", summary: {}, offeredAt: null, startedAt: null,
  finishedAt: null, decision: "offered", outcome: "offered", refusalCode: "", refusalMessage: "", deniedLayer: "",
  result: "", delivery: "", deliveredAt: null, undo: "", undoReason: "", undoBefore: null,
});

// The host's activity calls, each answered when the test says so.
function fakeBridge() {
  const asked: { filter: ActivityFilter; answer: (p: ActivityPage) => void; fail: (e: Error) => void }[] = [];
  const app: ActivityBridge = {
    ListActivity: (filter, limit) => {
      expect(limit).toBe(PAGE);
      return new Promise((answer, fail) => asked.push({ filter, answer, fail }));
    },
    ClearActivity: async () => 0,
    RevertActivity: async () => ({ reverted: true, path: "" }),
  };
  const intervals: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const timers = {
    setInterval: (fn: () => void, ms: number) => intervals.push({ fn, ms, cleared: false }) - 1,
    clearInterval: (h: unknown) => void (intervals[h as number].cleared = true),
  };
  return { app, asked, intervals, timers };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("activity store", () => {
  it("polls while started; an answer overtaken by a newer call is dropped", async () => {
    const { app, asked, intervals, timers } = fakeBridge();
    const store = new ActivityStore(app, timers);
    const stop = store.start();
    expect(intervals.map((t) => t.ms)).toEqual([LIVE_MS]);
    intervals[0].fn();
    asked[1].answer({ entries: [entry(2), entry(1)], nextBefore: null });
    await flush();
    asked[0].answer({ entries: [entry(9)], nextBefore: 5 });
    await flush();
    expect(store.getState().entries.map((e) => e.id)).toEqual([2, 1]);
    expect(store.getState().loaded).toBe(true);
    stop();
    expect(intervals[0].cleared).toBe(true);
  });

  it("a new filter asks again from the first page and restarts the poll", async () => {
    const { app, asked, intervals, timers } = fakeBridge();
    const store = new ActivityStore(app, timers);
    store.start();
    store.setFilter({ tool: "grep" });
    expect(asked.map((a) => a.filter)).toEqual([{}, { tool: "grep" }]);
    expect(intervals.map((t) => t.cleared)).toEqual([true, false]);
    asked[1].fail(new Error("журнал недоступен"));
    await flush();
    expect([store.getState().error, store.getState().loaded]).toEqual(["журнал недоступен", true]);
  });

  it("older pages go below the list and name the agents they bring", async () => {
    const { app, asked, timers } = fakeBridge();
    const store = new ActivityStore(app, timers);
    store.start();
    asked[0].answer({ entries: [entry(5), entry(4)], nextBefore: 4 });
    await flush();
    void store.more();
    expect(asked[1].filter).toEqual({ before: 4 });
    asked[1].answer({ entries: [entry(4), entry(3, "Кодекс")], nextBefore: null });
    await flush();
    expect(store.getState().entries.map((e) => e.id)).toEqual([5, 4, 3]);
    expect([store.getState().nextBefore, store.getState().agents.get(1)]).toEqual([null, "Кодекс"]);
  });

  it("a revert marks the record; a file changed since waits for the forced revert", async () => {
    const { app, asked, timers } = fakeBridge();
    const calls: [string, boolean][] = [];
    let changed = true;
    app.RevertActivity = async (id, force) => {
      calls.push([id, force]);
      if (changed && !force) throw new Error(CHANGED_SINCE);
      return { reverted: true, path: "/w/a.txt" };
    };
    const store = new ActivityStore(app, timers);
    store.start();
    asked[0].answer({ entries: [{ ...entry(1), tool: "write_file", undo: "available" }], nextBefore: null });
    await flush();

    void store.revert("c1", false);
    await flush();
    expect(store.getState().reverts.get("c1")).toEqual({ phase: "changed" });
    expect(store.getState().entries[0].undo).toBe("available");

    store.setConfirmForce("c1");
    void store.revert("c1", true);
    await flush();
    expect(calls).toEqual([["c1", false], ["c1", true]]);
    expect(store.getState().reverts.has("c1")).toBe(false);
    expect(store.getState().entries[0].undo).toBe("reverted");

    changed = false;
    app.RevertActivity = async () => {
      throw new Error("shell: изменение уже отменено");
    };
    void store.revert("c1", false);
    await flush();
    expect(store.getState().reverts.get("c1")).toEqual({ phase: "error", message: "shell: изменение уже отменено" });
  });
});

// The activity panel's state and what changes it: the first page for the filter, then its
// newest records again every LIVE_MS while the panel is open, older pages, the open record and
// clearing. Answers may come back in any order, so each call carries a counter and an answer
// whose number is no longer current is dropped.
import type { AppBridge } from "../../lib/bridge/app";
import { errorText } from "../../lib/bridge/app";
import { SmallStore } from "../../lib/small-store";
import { agentText, mergeNewest, type ActivityEntry, type ActivityFilter } from "./activity-format";

export type ActivityBridge = Pick<AppBridge, "ListActivity" | "ClearActivity" | "RevertActivity">;

// The host's refusal of a revert because the file changed after the call.
export const CHANGED_SINCE = "shell: файл изменён после вызова агента — отмена не выполнена";

// A revert under way or refused, per call id: "busy"; "changed" (the file changed since the
// call: the user may force it); else the error's text.
export type RevertView = { phase: "busy" } | { phase: "changed" } | { phase: "error"; message: string };

export const PAGE = 100;
// While the panel is open, the newest records are asked for this often.
export const LIVE_MS = 2000;

export interface ActivityState {
  filter: ActivityFilter;
  entries: ActivityEntry[];
  nextBefore: number | null;
  loaded: boolean;
  error: string;
  openId: number | null;
  agents: Map<number, string>; // every agent seen in the records, for the filter
  confirmClear: boolean;
  reverts: Map<string, RevertView>;
  confirmForce: string | null; // the call id whose forced revert waits for the user's yes
}

export interface ActivityTimers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const browserTimers: ActivityTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export class ActivityStore {
  private readonly store = new SmallStore<ActivityState>({
    filter: {},
    entries: [],
    nextBefore: null,
    loaded: false,
    error: "",
    openId: null,
    agents: new Map(),
    confirmClear: false,
    reverts: new Map(),
    confirmForce: null,
  });
  private request = 0;
  private timer: unknown = null;
  private live = false;

  constructor(
    private readonly app: ActivityBridge | null,
    private readonly timers: ActivityTimers = browserTimers,
  ) {}

  subscribe = this.store.subscribe;
  getState = this.store.getState;
  private get state(): ActivityState {
    return this.store.getState();
  }

  // Loads the first page and keeps the newest records coming; returns the function that stops.
  start(): () => void {
    this.live = true;
    this.restart();
    return () => {
      this.live = false;
      this.stopTimer();
    };
  }

  setFilter(patch: ActivityFilter): void {
    this.store.set({ filter: { ...this.state.filter, ...patch } });
    if (this.live) this.restart();
  }

  toggleOpen(id: number): void {
    this.store.set({ openId: this.state.openId === id ? null : id });
  }

  setConfirmClear(confirmClear: boolean): void {
    this.store.set({ confirmClear });
  }

  // The first page for the filter (reset), or its newest records merged into the list.
  async refresh(reset: boolean): Promise<void> {
    const app = this.app;
    if (!app) return;
    const n = ++this.request;
    try {
      const page = await app.ListActivity(this.state.filter, PAGE);
      if (n !== this.request) return;
      const merged = reset ? { entries: page.entries, reset: true } : mergeNewest(this.state.entries, page);
      this.store.set({
        agents: this.learnAgents(page.entries),
        entries: merged.entries,
        ...(merged.reset ? { nextBefore: page.nextBefore } : {}),
        error: "",
        loaded: true,
      });
    } catch (err) {
      if (n === this.request) this.store.set({ error: errorText(err), loaded: true });
    }
  }

  async more(): Promise<void> {
    const app = this.app;
    const { filter, nextBefore } = this.state;
    if (!app || nextBefore === null) return;
    const n = ++this.request;
    try {
      const page = await app.ListActivity({ ...filter, before: nextBefore }, PAGE);
      if (n !== this.request) return;
      const prev = this.state.entries;
      this.store.set({
        agents: this.learnAgents(page.entries),
        entries: [...prev, ...page.entries.filter((e) => e.id < (prev[prev.length - 1]?.id ?? Infinity))],
        nextBefore: page.nextBefore,
      });
    } catch (err) {
      if (n === this.request) this.store.set({ error: errorText(err) });
    }
  }

  async clear(): Promise<void> {
    const app = this.app;
    if (!app) return;
    try {
      await app.ClearActivity();
      this.store.set({ entries: [], nextBefore: null, openId: null });
      await this.refresh(true);
    } catch (err) {
      this.store.set({ error: errorText(err) });
    }
  }

  setConfirmForce(callId: string | null): void {
    this.store.set({ confirmForce: callId });
  }

  // Puts back what the call found in the file; the record turns "reverted" and the revert's own
  // record comes with the next refresh.
  async revert(callId: string, force: boolean): Promise<void> {
    const app = this.app;
    if (!app) return;
    this.setRevert(callId, { phase: "busy" });
    try {
      await app.RevertActivity(callId, force);
      this.setRevert(callId, null);
      this.store.set({
        entries: this.state.entries.map((e) => (e.callId === callId ? { ...e, undo: "reverted", undoReason: "" } : e)),
      });
      await this.refresh(false);
    } catch (err) {
      const message = errorText(err);
      this.setRevert(callId, message === CHANGED_SINCE ? { phase: "changed" } : { phase: "error", message });
    }
  }

  private setRevert(callId: string, view: RevertView | null): void {
    const reverts = new Map(this.state.reverts);
    if (view) reverts.set(callId, view);
    else reverts.delete(callId);
    this.store.set({ reverts });
  }

  private restart(): void {
    this.stopTimer();
    void this.refresh(true);
    this.timer = this.timers.setInterval(() => void this.refresh(false), LIVE_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  // The agents map with the names of these records' agents (the same map when nothing is new).
  private learnAgents(list: ActivityEntry[]): Map<number, string> {
    const prev = this.state.agents;
    let next = prev;
    for (const e of list) {
      if (!next.has(e.agentId) || (e.agentName && next.get(e.agentId) !== e.agentName)) {
        if (next === prev) next = new Map(prev);
        next.set(e.agentId, agentText(e));
      }
    }
    return next;
  }
}

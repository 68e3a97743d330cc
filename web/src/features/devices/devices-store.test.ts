import { describe, expect, it } from "vitest";
import { ApiError } from "../../lib/api/error";
import type { Agent } from "../../lib/api/operations";
import { DevicesStore, TEXT, deviceRow, readDevices, type Device, type DevicesApi } from "./devices-store";

const agent = (id: number, name = `a${id}`): Agent => ({ id, name });
const device = (over: Partial<Device> = {}): Device => ({
  id: 1, node_uuid: "u1", name: "ноутбук", os: "linux", arch: "amd64", connected: true, last_seen_at: "", state: "active", ...over,
});
const ctx = (over: Record<string, unknown> = {}) => ({ id: "10", revision: 3, selected_node_uuid: null, busy: false, ...over });

// A server whose answers the test scripts; every call is recorded.
function fakeServer(script: Partial<DevicesApi> = {}) {
  const calls: string[] = [];
  const api: DevicesApi = {
    listAgents: async () => (calls.push("agents"), [agent(1), agent(2)]),
    listNodes: async () => (calls.push("nodes"), [{ id: 1, node_uuid: "u1", name: "ноутбук", os: "linux", connected: true, state: "active" }]),
    getContext: async (a) => (calls.push(`context ${a}`), ctx()),
    setContextNode: async (c, r, u) => (calls.push(`set ${c} ${r} "${u}"`), ctx({ revision: r + 1, selected_node_uuid: u || null })),
    revoke: async (d) => (calls.push(`revoke ${d}`), {}),
    ...script,
  };
  return { api, calls };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("choosing a device", () => {
  const cases: { name: string; answer: () => Promise<unknown>; wantError: string; wantRevision: number; reloads: boolean }[] = [
    { name: "accepted: the answer becomes the context", answer: async () => ctx({ revision: 4, selected_node_uuid: "u1" }), wantError: "", wantRevision: 4, reloads: false },
    { name: "409: the agent runs a turn", answer: async () => { throw new ApiError("busy", 409); }, wantError: TEXT.busy, wantRevision: 3, reloads: false },
    { name: "412: changed meanwhile, read again, the text stays", answer: async () => { throw new ApiError("mismatch", 412); }, wantError: TEXT.changed, wantRevision: 7, reloads: true },
    { name: "another failure shows its message", answer: async () => { throw new ApiError("unknown device", 400); }, wantError: "unknown device", wantRevision: 3, reloads: false },
  ];
  it.each(cases)("$name", async ({ answer, wantError, wantRevision, reloads }) => {
    let contextReads = 0;
    const { api, calls } = fakeServer({
      setContextNode: async (c, r, u) => (calls.push(`set ${c} ${r} "${u}"`), answer()),
      getContext: async () => ctx({ revision: contextReads++ === 0 ? 3 : 7 }),
    });
    const store = new DevicesStore(api);
    await store.fullLoad();
    await store.choose("u1");
    await flush();
    const s = store.getState();
    expect(calls).toContain('set 10 3 "u1"');
    expect(s.actionError).toBe(wantError);
    expect(s.actionAt).toBe("u1"); // shown on the row of the device chosen
    expect(s.context?.revision).toBe(wantRevision);
    expect(contextReads).toBe(reloads ? 2 : 1);
    expect(s.choosing).toBeNull();
    expect(s.devices).toHaveLength(1);
  });

  it("clearing sends the empty text; without a context nothing is sent", async () => {
    const { api, calls } = fakeServer({ getContext: async () => ctx({ selected_node_uuid: "u1" }) });
    const store = new DevicesStore(api);
    await store.fullLoad();
    await store.choose("");
    expect(calls.at(-1)).toBe('set 10 3 ""');
    expect(store.getState().actionAt).toBe("u1"); // clearing is the chosen device's action
    expect(store.getState().context?.selected_node_uuid).toBeNull();

    const broken = fakeServer({ getContext: async () => { throw new ApiError("down", 500); } });
    const empty = new DevicesStore(broken.api);
    await empty.fullLoad();
    await empty.choose("u1");
    expect(empty.getState().actionError).toBe(TEXT.noContext);
    expect(broken.calls.some((c) => c.startsWith("set"))).toBe(false);
  });
});

describe("loading", () => {
  it("a deleted agent (404): the agents are read again and the first remaining one is taken", async () => {
    let agentReads = 0;
    const { api, calls } = fakeServer({
      listAgents: async () => (agentReads++ === 0 ? [agent(1), agent(2)] : [agent(2)]),
      getContext: async (a) => {
        calls.push(`context ${a}`);
        if (a === 1) throw new ApiError("agent not found", 404);
        return ctx({ id: 20 }); // a number works as well as a text
      },
    });
    const store = new DevicesStore(api);
    await store.fullLoad();
    const s = store.getState();
    expect(calls.filter((c) => c.startsWith("context"))).toEqual(["context 1", "context 2"]);
    expect(s).toMatchObject({ agentId: 2, loadError: "", loading: false });
    expect(s.context?.id).toBe(20);
  });

  it.each([
    ["the agents cannot be read again", async () => { throw new ApiError("down", 500); }, TEXT.agentsUnreadable],
    ["the agent is still listed", async () => [agent(1)], TEXT.agentGone],
  ])("404 and %s", async (_name, reread, want) => {
    let agentReads = 0;
    const { api } = fakeServer({
      listAgents: async () => (agentReads++ === 0 ? [agent(1)] : reread()),
      getContext: async () => { throw new ApiError("agent not found", 404); },
    });
    const store = new DevicesStore(api);
    await store.fullLoad();
    expect(store.getState()).toMatchObject({ loadError: want, devices: [], context: null, loading: false });
  });

  it("an older load for another agent never replaces the newer one", async () => {
    const pending: ((v: unknown) => void)[] = [];
    const { api } = fakeServer({ getContext: (a) => new Promise((r) => pending.push(() => r(ctx({ id: a * 100 })))) });
    const store = new DevicesStore(api);
    const first = store.fullLoad();
    await flush();
    store.selectAgent(2);
    await flush();
    pending[1](undefined); // agent 2 answers first
    pending[0](undefined); // then the stale answer for agent 1
    await first;
    await flush();
    expect(store.getState()).toMatchObject({ agentId: 2, loading: false });
    expect(store.getState().context?.id).toBe(200);
  });

  it("a failed agent list is the load error; nothing else is asked", async () => {
    const { api, calls } = fakeServer({ listAgents: async () => { throw new ApiError("нет связи", 0); } });
    const store = new DevicesStore(api);
    await store.fullLoad();
    expect(store.getState()).toMatchObject({ loadError: "нет связи", loading: false });
    expect(calls).toEqual([]);
  });
});

describe("revoking", () => {
  it("the list is read again only after the server confirmed", async () => {
    const { api, calls } = fakeServer();
    const store = new DevicesStore(api);
    await store.fullLoad();
    store.askRevoke(store.getState().devices[0]);
    await store.confirmRevoke();
    expect(calls.slice(-3)).toEqual(["revoke 1", "nodes", "context 1"]);
    expect(store.getState()).toMatchObject({ revokeTarget: null, revoking: false, actionError: "" });
  });

  it("a refusal keeps the list and shows its message", async () => {
    const { api, calls } = fakeServer({ revoke: async () => { throw new ApiError("device not found", 404); } });
    const store = new DevicesStore(api);
    await store.fullLoad();
    const before = store.getState().devices;
    store.askRevoke(before[0]);
    await store.confirmRevoke();
    expect(store.getState()).toMatchObject({ revokeTarget: null, revoking: false, actionError: "device not found", actionAt: before[0].node_uuid, devices: before });
    expect(calls.filter((c) => c === "nodes")).toHaveLength(1);
  });
});

describe("device rows", () => {
  const NOW = Date.parse("2026-12-15T12:00:00Z");
  const rel = (when: string) => (when === "2026-12-15T11:55:00Z" ? "5 мин назад" : "");
  const cases: { name: string; d: Partial<Device>; c: ReturnType<typeof ctx> | null; choosing?: string | null; self?: string; sandbox?: string; want: object }[] = [
    { name: "this computer, chosen", d: {}, c: ctx({ selected_node_uuid: "u1" }), self: "u1", want: { badges: ["этот компьютер", "активная Node агента", "подключено"] } },
    { name: "another computer than this one", d: {}, c: ctx(), self: "u9", want: { badges: ["подключено"], note: "" } },
    { name: "this computer's sandbox line", d: {}, c: ctx(), self: "u1", sandbox: "Песочница ядра: включена", want: { note: "Песочница ядра: включена" } },
    { name: "no sandbox line for another computer", d: {}, c: ctx(), self: "u9", sandbox: "Песочница ядра: включена", want: { note: "" } },
    { name: "another active device", d: {}, c: ctx(), want: { badges: ["подключено"], detail: "linux · amd64", button: { label: "Выбрать Node", action: "choose", disabled: false } } },
    { name: "the chosen device", d: {}, c: ctx({ selected_node_uuid: "u1" }), want: { chosen: true, badges: ["активная Node агента", "подключено"], button: { label: "Снять выбор", action: "clear", disabled: false } } },
    { name: "revoked but still chosen", d: { state: "revoked", connected: false }, c: ctx({ selected_node_uuid: "u1" }), want: { badges: ["активная Node агента", "отозвано", "офлайн"], button: { label: "Снять выбор", action: "clear", disabled: false } } },
    { name: "revoked, not chosen: no choice button", d: { state: "revoked" }, c: ctx(), want: { badges: ["отозвано", "подключено"], button: null } },
    { name: "empty os, offline with a last-seen time", d: { os: "", arch: "", connected: false, last_seen_at: "2026-12-15T11:55:00Z" }, c: ctx(), want: { detail: "ОС? · был в сети 5 мин назад" } },
    { name: "an unreadable last-seen time is left out", d: { connected: false, last_seen_at: "x" }, c: ctx(), want: { detail: "linux · amd64" } },
    { name: "being chosen", d: {}, c: ctx(), choosing: "u1", want: { button: { label: "Выбираю…", action: "choose", disabled: true } } },
    { name: "another one being chosen", d: {}, c: ctx(), choosing: "u2", want: { button: { label: "Выбрать Node", action: "choose", disabled: true } } },
    { name: "being cleared", d: {}, c: ctx({ selected_node_uuid: "u1" }), choosing: "", want: { button: { label: "Снимаю…", action: "clear", disabled: true } } },
    { name: "the agent is busy", d: {}, c: ctx({ busy: true }), want: { button: { label: "Выбрать Node", action: "choose", disabled: true } } },
  ];
  it.each(cases)("$name", ({ d, c, choosing = null, self, sandbox, want }) => {
    expect(deviceRow(device(d), c, choosing, NOW, rel, self, sandbox)).toMatchObject(want);
  });

  it("reads the server's list loosely", () => {
    expect(readDevices(undefined)).toEqual([]);
    expect(readDevices([{ id: 5, node_uuid: "u", name: "n", last_seen_at: null, connected: "yes" }, 7])).toEqual([
      { id: 5, node_uuid: "u", name: "n", os: "", arch: "", connected: false, last_seen_at: "", state: "" },
    ]);
  });
});

describe("refreshing while open", () => {
  it("reads the devices and the busy flag again, keeps the action error, and waits while a choice runs", async () => {
    let busy = false;
    let connected = true;
    let answerChoice!: () => void;
    const { api, calls } = fakeServer({
      listNodes: async () => (calls.push("nodes"), [{ id: 1, node_uuid: "u1", name: "ноутбук", os: "linux", connected, state: "active" }]),
      getContext: async (a) => (calls.push(`context ${a}`), ctx({ busy })),
      setContextNode: () => new Promise((r) => (answerChoice = () => r(ctx({ busy })))),
    });
    const store = new DevicesStore(api);
    await store.fullLoad();
    busy = true;
    connected = false;
    await store.refresh();
    expect(store.getState()).toMatchObject({ context: { busy: true }, devices: [{ connected: false }], loading: false });
    const choosing = store.choose("u1");
    const before = calls.length;
    await store.refresh(); // nothing while the choice is under way
    expect(calls.length).toBe(before);
    answerChoice();
    await choosing;
  });

  it("an action error stays through a refresh", async () => {
    const { api } = fakeServer({ revoke: async () => { throw new ApiError("device not found", 404); } });
    const store = new DevicesStore(api);
    await store.fullLoad();
    store.askRevoke(store.getState().devices[0]);
    await store.confirmRevoke();
    await store.refresh();
    expect(store.getState().actionError).toBe("device not found");
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppBridge } from "../lib/bridge/app";
import { readSessionState, readToolsStatus, type SessionState, type ServerPageSection, type ToolsStatus } from "../lib/bridge/types";
import { avatarServerBase, chatServerBase } from "../lib/server-base";
import { UpdateController } from "../features/update/controller";
import { nodeStatusLabel } from "./node-status";
import { RootStore, TOOLS_UNSUPPORTED, toolsTitle } from "./root-store";

// A promise settled by the test, so that answers can arrive in any order.
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const session = (patch: Partial<SessionState> = {}): SessionState =>
  readSessionState({ state: "connected", server_url: "http://srv/", server_id: "s1", user_id: 2, username: "demo", node_supported: true, ...patch });
const status = (s: SessionState, version = "v1.0.0"): ToolsStatus => ({ session: s, version, defaultUpdateURL: "", updateVersion: "" });

// Each bound method answers with the next deferred of its queue, created on demand.
function fakeApp() {
  const queues = new Map<string, ReturnType<typeof deferred<unknown>>[]>();
  const calls: [string, unknown[]][] = [];
  const next = (name: string, args: unknown[]) => {
    calls.push([name, args]);
    const d = deferred<unknown>();
    (queues.get(name) ?? queues.set(name, []).get(name)!).push(d);
    return d.promise;
  };
  const app = new Proxy({}, { get: (_t, name: string) => (...args: unknown[]) => next(name, args) }) as AppBridge;
  const pending = (name: string) => queues.get(name)?.shift() ?? fail(name);
  return { app, calls, pending };
}
const fail = (name: string): never => {
  throw new Error(`no pending ${name}`);
};
const flush = () => new Promise((r) => setTimeout(r, 0));

let profile: ReturnType<typeof deferred<{ display_name?: unknown }>>[];
let now: number;
function makeStore(app: AppBridge | null) {
  profile = [];
  return new RootStore({
    app,
    update: new UpdateController(),
    registerAdapter: vi.fn(),
    loadProfile: () => {
      const d = deferred<{ display_name?: unknown }>();
      profile.push(d);
      return d.promise;
    },
    now: () => now,
  });
}

beforeEach(() => {
  now = 1_000_000;
});
afterEach(() => vi.useRealTimers());

describe("the kernel sandbox", () => {
  it("is read from the status, absent or mistyped meaning off", () => {
    expect(readToolsStatus({ kernelSandbox: true }).kernelSandbox).toBe(true);
    for (const v of [undefined, "true", 1, null]) expect(readToolsStatus({ kernelSandbox: v }).kernelSandbox).toBe(false);
  });

  it("follows the host's answer", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    void store.poll();
    pending("Status").resolve({ ...status(session()), kernelSandbox: true });
    await flush();
    expect(store.getState().kernelSandbox).toBe(true);
    void store.poll();
    pending("Status").resolve(status(session()));
    await flush();
    expect(store.getState().kernelSandbox).toBe(false);
  });

  it("is the tools switch's second line, exactly", () => {
    const cases: [boolean, boolean, string][] = [
      [true, true, "Локальные инструменты: исполнять команды агента на этом компьютере\nПесочница ядра: включена"],
      [true, false, "Локальные инструменты: исполнять команды агента на этом компьютере\nПесочница ядра: недоступна — работают только проверки путей"],
      [false, true, `${TOOLS_UNSUPPORTED}\nПесочница ядра: включена`],
    ];
    for (const [supported, sandbox, want] of cases) expect(toolsTitle(supported, sandbox)).toBe(want);
  });
});

describe("status poll", () => {
  it("drops an answer requested before a connect, logout or tools change", async () => {
    for (const act of ["connect", "logout", "tools"] as const) {
      const { app, pending } = fakeApp();
      const store = makeStore(app);
      const poll = store.poll();
      const stale = pending("Status");
      if (act === "connect") {
        void store.connect();
        pending("Connect").resolve(session({ username: "fresh" }));
      } else if (act === "logout") {
        void store.logout();
        pending("Logout").resolve(undefined);
      } else {
        void store.setToolsEnabled(false);
        pending("SetToolsEnabled").resolve(undefined);
      }
      await flush();
      const before = store.getState().session;
      stale.resolve(status(session({ username: "stale" })));
      await poll;
      expect(store.getState().session, act).toBe(before);
    }
  });

  it("drops a poll that started while the tools switch was being stored", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const c = store.connect();
    pending("Connect").resolve(session());
    await c;
    const t = store.setToolsEnabled(true);
    const poll = store.poll();
    pending("SetToolsEnabled").resolve(undefined);
    await t;
    pending("Status").resolve(status(session({ tools_enabled: false })));
    await poll;
    expect(store.getState().session?.tools_enabled).toBe(true);
  });

  it("keeps the last snapshot on failure and clears the error with the next good answer", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    let p = store.poll();
    pending("Status").resolve(status(session({ state: "error", last_error: "нет сети" })));
    await p;
    p = store.poll();
    pending("Status").reject(new Error("мост упал"));
    await p;
    expect(store.getState()).toMatchObject({ generalError: "мост упал", session: { last_error: "нет сети" } });
    p = store.poll();
    pending("Status").resolve(status(session({ state: "error" })));
    await p;
    expect(store.getState().generalError).toBe("");
  });

  it("empties the token while connected and keeps the URL; sets the server bases", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    store.setServerURL("http://srv/");
    store.setToken("secret");
    const p = store.poll();
    pending("Status").resolve(status(session({ server_url: "http://srv//" })));
    await p;
    expect(store.getState()).toMatchObject({ serverURL: "http://srv/", token: "", version: "v1.0.0" });
    expect([chatServerBase(), avatarServerBase()]).toEqual(["http://srv//", "http://srv"]);
  });

  it("shows the form again for another server until a status with another state", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    let p = store.poll();
    pending("Status").resolve(status(session({ state: "connecting" })));
    await p;
    store.chooseOtherServer();
    p = store.poll();
    pending("Status").resolve(status(session({ state: "connecting" })));
    await p;
    expect(store.getState().otherServerChosen).toBe(true);
    p = store.poll();
    pending("Status").resolve(status(session({ state: "disconnected" })));
    await p;
    expect(store.getState()).toMatchObject({ otherServerChosen: false, formTouched: false });
  });

  it("polls once at start and then every 3 seconds, only when hosted", async () => {
    vi.useFakeTimers();
    const { app, calls } = fakeApp();
    const stop = makeStore(app).start();
    await vi.advanceTimersByTimeAsync(9_000);
    expect(calls.filter(([n]) => n === "Status").length).toBe(4);
    stop();
    expect(makeStore(null).getState().hosted).toBe(false);
  });
});

describe("connect, logout and the tools switch", () => {
  it("connect failure shows the host's text and ends submitting", async () => {
    const { app, pending, calls } = fakeApp();
    const store = makeStore(app);
    store.setServerURL("http://x");
    store.setToken("bad");
    const p = store.connect();
    expect(store.getState().submitting).toBe(true);
    pending("Connect").reject(new Error("client: неверный токен"));
    await p;
    expect(calls[0]).toEqual(["Connect", ["http://x", "bad"]]);
    expect(store.getState()).toMatchObject({ submitting: false, generalError: "client: неверный токен", token: "bad" });
  });

  it("logout clears the session and the bases; the active panel stays", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const c = store.connect();
    pending("Connect").resolve(session());
    await c;
    store.togglePanel("devices");
    const l = store.logout();
    pending("Logout").resolve(undefined);
    await l;
    expect(store.getState()).toMatchObject({ session: null, activePanel: "devices" });
    expect(chatServerBase()).toBe("");
  });

  it("turning tools on without node support calls nothing; off always calls", async () => {
    const { app, pending, calls } = fakeApp();
    const store = makeStore(app);
    const c = store.connect();
    pending("Connect").resolve(session({ node_supported: false, tools_enabled: true }));
    await c;
    await store.setToolsEnabled(true);
    expect(store.getState().toolsError).toBe(TOOLS_UNSUPPORTED);
    expect(calls.map(([n]) => n)).toEqual(["Connect"]);
    const t = store.setToolsEnabled(false);
    pending("SetToolsEnabled").resolve(undefined);
    await t;
    expect(store.getState()).toMatchObject({ toolsError: "", session: { tools_enabled: false } });
  });
});

describe("server page sections", () => {
  it("never shows an older list over a newer one", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const older = [{ path: "/a", title: "old", hint: "", admin: false }] as ServerPageSection[];
    const newer = [{ path: "/b", title: "new", hint: "", admin: false }] as ServerPageSection[];
    store.togglePanel("serverpages");
    const first = pending("ServerPages");
    store.togglePanel("serverpages");
    store.togglePanel("serverpages");
    const second = pending("ServerPages");
    second.resolve(newer);
    await flush();
    first.resolve(older);
    await flush();
    expect(store.getState()).toMatchObject({ sections: newer, sectionsLoading: false });
    store.togglePanel("devices");
    store.togglePanel("serverpages");
    pending("ServerPages").reject(new Error("shell: нет активного подключения"));
    await flush();
    expect(store.getState()).toMatchObject({ sections: [], sectionsError: "shell: нет активного подключения" });
  });

  it("asks again when another user connects while the panel stayed open", async () => {
    const { app, pending, calls } = fakeApp();
    const store = makeStore(app);
    let c = store.connect();
    pending("Connect").resolve(session({ user_id: 2 }));
    await c;
    store.togglePanel("serverpages");
    pending("ServerPages").resolve([]);
    const l = store.logout();
    pending("Logout").resolve(undefined);
    await l;
    c = store.connect();
    pending("Connect").resolve(session({ user_id: 1, is_admin: true }));
    await c;
    expect(calls.filter(([n]) => n === "ServerPages").length).toBe(2);
    const p = store.poll();
    pending("Status").resolve(status(session({ user_id: 1, is_admin: true })));
    await p;
    expect(calls.filter(([n]) => n === "ServerPages").length).toBe(2);
  });
});

describe("display name", () => {
  it("falls back to nothing after a failed read and asks again 30 seconds later", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const pollWith = async () => {
      const p = store.poll();
      pending("Status").resolve(status(session()));
      await p;
    };
    await pollWith();
    expect(profile.length).toBe(1);
    profile[0].reject(new Error("500"));
    await flush();
    now += 29_999;
    await pollWith();
    expect(profile.length).toBe(1);
    now += 1;
    await pollWith();
    expect(profile.length).toBe(2);
    profile[1].resolve({ display_name: "Дина" });
    await flush();
    expect(store.getState().displayName).toBe("Дина");
    await pollWith();
    expect(profile.length).toBe(2);
  });

  it("drops an answer that arrives after logout", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const c = store.connect();
    pending("Connect").resolve(session());
    await c;
    const l = store.logout();
    pending("Logout").resolve(undefined);
    await l;
    profile[0].resolve({ display_name: "поздно" });
    await flush();
    expect(store.getState().displayName).toBe("");
  });

  it("reloads when the profile panel is left", async () => {
    const { app, pending } = fakeApp();
    const store = makeStore(app);
    const c = store.connect();
    pending("Connect").resolve(session());
    await c;
    store.togglePanel("profile");
    store.togglePanel("update");
    expect(profile.length).toBe(2);
  });
});

describe("device status label", () => {
  it.each([
    ["online", "устройство подключено"],
    ["connecting", "устройство подключается…"],
    ["offline", "устройство офлайн"],
    ["error", "устройство: ошибка"],
    ["constructor", undefined],
    ["toString", undefined],
    ["__proto__", undefined],
    ["", undefined],
  ])("%s", (status, text) => {
    expect(nodeStatusLabel(status)?.text).toBe(text);
  });
});

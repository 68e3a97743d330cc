import { describe, expect, it } from "vitest";
import type { Agent } from "../../../lib/api/operations";
import type { ViewApi } from "../chat-api";
import { ChatViewModel } from "./chat-view-model";
import type { ChatPort, ChatViewState } from "./port";

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), removeItem: (k: string) => void m.delete(k) } as Storage;
}

const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
};

interface FakeStore extends ChatPort {
  agent: number;
  log: string[];
}

function world(agents: Agent[]) {
  const stores: FakeStore[] = [];
  const history = new Map<number, ReturnType<typeof deferred<Record<string, unknown>[]>>>();
  const notices: string[] = [];
  const storage = memoryStorage();
  const api: ViewApi = {
    agentsList: async () => agents,
    agentMessages: (agent, opts) => {
      if (opts.before !== undefined) return Promise.resolve([]);
      const d = deferred<Record<string, unknown>[]>();
      history.set(agent, d);
      return d.promise;
    },
    agentModels: async (agent) => (agent === 3 ? Promise.reject(new Error("down")) : []),
    setAgentModels: async () => ({}),
    agentCommands: async () => [],
    upload: async () => Promise.reject(new Error("no")),
    topicBreak: async () => ({}),
  };
  const model = new ChatViewModel({
    api,
    createStore: (agent) => {
      const log: string[] = [];
      const s = {
        agent,
        log,
        setMessages: (l: unknown[]) => log.push(`messages:${l.length}`),
        initTokens: (u: number, m: number) => log.push(`tokens:${u}/${m}`),
        connectWS: () => log.push("connect"),
        resetState: () => log.push("reset"),
        destroy: () => log.push("destroy"),
        getState: () => ({ restMode: false, oldestServerId: 1 }) as ChatViewState,
        subscribe: () => () => {},
      } as unknown as FakeStore;
      stores.push(s);
      return s;
    },
    stores: { fillFrom: () => {}, loadTodosIfNeeded: () => {} },
    draftScope: "srv/1",
    storage: () => storage,
    notify: (_k, t) => notices.push(t),
    queryAgent: () => null,
    nextFrame: () => {},
  });
  return { model, stores, history, notices };
}

const agent = (id: number, extra: Partial<Agent> = {}): Agent => ({ id, name: `a${id}`, ...extra });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the chat view's agent switch", () => {
  it("switching back and forth quickly connects only the last agent and keeps each draft", async () => {
    const { model, stores, history } = world([agent(1), agent(2, { context_max_tokens: 64_000 })]);
    await model.start();
    await flush();
    model.onInput("for one");
    void model.switchTo(2);
    model.onInput("for two");
    void model.switchTo(1);
    expect(model.state.input).toBe("for one");
    void model.switchTo(2);
    expect(model.state.input).toBe("for two");
    await flush();
    for (const d of history.values()) d.resolve([]);
    await flush();
    const connected = stores.filter((s) => s.log.includes("connect")).map((s) => s.agent);
    expect(connected).toEqual([2]);
    expect(stores.at(-1)!.log).toEqual(["messages:0", "tokens:0/64000", "connect"]);
    expect(stores.slice(0, -1).every((s) => s.log.includes("destroy"))).toBe(true);
  });

  it("the page going away saves the draft's last keystrokes at once", async () => {
    const { model, history } = world([agent(1)]);
    await model.start();
    await flush();
    history.get(1)!.resolve([]);
    await flush();
    model.onInput("последние буквы");
    expect(model.drafts.load(1)).toBe("");
    model.flushDraft();
    expect(model.drafts.load(1)).toBe("последние буквы");
    model.destroy();
    model.flushDraft(); // after the end nothing more is written
  });

  it("without token figures and with a failing model list the context is 0 of 128,000", async () => {
    const { model, stores, history } = world([agent(3, { last_tokens_max: 0, context_max_tokens: 0 })]);
    await model.start();
    await flush();
    history.get(3)!.resolve(Array.from({ length: 50 }, (_, i) => ({ id: i + 1 })));
    await flush();
    expect(stores[0].log).toEqual(["messages:50", "tokens:0/128000", "connect"]);
    expect([model.state.moreHistory, model.state.modelsLoaded]).toEqual([true, false]);
    await model.loadMore();
    expect(model.state.moreHistory).toBe(false); // an empty older page ends the history
  });

  it("a 401 for the agent list signs out; another failure shows its text", async () => {
    const signedOut = world([]);
    (signedOut.model as unknown as { deps: { api: ViewApi } }).deps.api.agentsList = () => Promise.reject(Object.assign(new Error("unauthorized"), { status: 401 }));
    await signedOut.model.start();
    expect([signedOut.model.state.signedOut, signedOut.model.state.loading]).toEqual([true, false]);
    const failed = world([]);
    (failed.model as unknown as { deps: { api: ViewApi } }).deps.api.agentsList = () => Promise.reject(Object.assign(new Error(""), { status: 500 }));
    await failed.model.start();
    expect(failed.model.state.loadError).toBe("Failed to load agents");
  });
});

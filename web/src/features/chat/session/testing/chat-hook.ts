// For the browser tests only, and never part of the page's build: the tests bundle this file on
// their own (e2e/harness.mjs) and add it to the page in the browser test host, where it exposes
// `window.__dzChatTest`, through which they open chat stores against the real server and read
// their state. The stores are the page's own code, wired as the page wires them: the host's
// request adapter, the session's server address and user.
import { setRequestAdapter } from "../../../../lib/api/client";
import { hostAdapter } from "../../../../lib/api/adapter";
import { appBridge } from "../../../../lib/bridge/app";
import { detectTransport } from "../../../../lib/bridge/transport";
import { setServerBases } from "../../../../lib/server-base";
import type { ChatStore } from "../chat-store";
import { createChatStore } from "../browser";

export interface ChatTestView {
  connection: string;
  connected: boolean;
  restMode: boolean;
  agentBusy: boolean;
  agentPhase: string;
  streamingText: string;
  error: string;
  pendingAsk: { call_id: string; question: string; buttons: string[] } | null;
  messages: { id: number; role: string; content: string; user_id: number; delivery_failed: boolean }[];
  tools: string[]; // every "tool:call_id:status" seen since the store was opened
}

interface Entry {
  store: ChatStore;
  tools: Set<string>;
}

function view(e: Entry): ChatTestView {
  const s = e.store.getState();
  return {
    connection: s.connection,
    connected: s.connected,
    restMode: s.restMode,
    agentBusy: s.agentBusy,
    agentPhase: s.agentPhase,
    streamingText: s.streamingText,
    error: s.error,
    pendingAsk: s.pendingAsk,
    messages: s.sortedMessages.map((m) => ({
      id: m.id,
      role: m.role,
      content: m.content,
      user_id: m.user_id,
      delivery_failed: m.delivery_failed === true,
    })),
    tools: [...e.tools],
  };
}

function exposeChatForTests(win: Window): void {
  const transport = detectTransport(win);
  if (!transport) return;
  const app = appBridge(transport);
  setRequestAdapter(hostAdapter(app));
  let userId = 0;
  // The session as the host reports it once the page has connected.
  const connected = async (): Promise<void> => {
    const { session } = await app.Status();
    if (session.state !== "connected") throw new Error(`not connected: ${session.state}`);
    setServerBases(session.server_url);
    userId = session.user_id ?? 0;
  };
  const entries = new Map<number, Entry>();
  let next = 0;
  const get = (id: number): Entry => {
    const e = entries.get(id);
    if (!e) throw new Error(`no chat store ${id}`);
    return e;
  };
  (win as unknown as { __dzChatTest: unknown }).__dzChatTest = {
    async open(agentId: number, name: string): Promise<number> {
      await connected();
      const store = createChatStore(() => userId);
      const entry: Entry = { store, tools: new Set() };
      store.subscribe(() => {
        for (const t of store.getState().activeToolEntries) entry.tools.add(`${t.tool}:${t.call_id}:${t.status}`);
      });
      store.setAgent(agentId, name);
      void store.fetchAndMerge();
      void store.connectWS();
      entries.set(++next, entry);
      return next;
    },
    state: (id: number) => view(get(id)),
    send: (id: number, text: string) => get(id).store.sendMessage(text),
    sendREST: (id: number, text: string) => get(id).store.sendREST(text),
    stop: (id: number) => get(id).store.stopAgent(),
    answer: (id: number, text: string) => get(id).store.answerAskUser(text),
    history: (id: number) => get(id).store.fetchAndMerge(),
    destroy(id: number): void {
      get(id).store.destroy();
      entries.delete(id);
    },
  };
}

exposeChatForTests(window);

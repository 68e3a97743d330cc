// Test doubles for the chat store: a stepping clock with its timers, sockets the test opens and
// closes, and a server whose history and answers the test controls.
import type { ChatMessage } from "../messages/message";
import type { NoticeKind } from "../../../lib/notifications";
import type { SessionApi } from "../chat-api";
import { ChatStore, type ChatDeps, type ChatSocket } from "./chat-store";

interface Timer {
  id: number;
  at: number;
  every: number | null;
  fn: () => void;
}

export const flush = async (): Promise<void> => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

export class FakeClock {
  now = 1_000_000;
  private timers = new Map<number, Timer>();
  private nextId = 1;

  setTimeout = (fn: () => void, ms: number): number => this.add(fn, ms, null);
  setInterval = (fn: () => void, ms: number): number => this.add(fn, ms, ms);
  clearTimeout = (h: unknown): void => void this.timers.delete(h as number);
  clearInterval = (h: unknown): void => void this.timers.delete(h as number);

  private add(fn: () => void, ms: number, every: number | null): number {
    const id = this.nextId++;
    this.timers.set(id, { id, at: this.now + Math.max(0, ms), every, fn });
    return id;
  }

  pending(): number {
    return this.timers.size;
  }

  // Moves time forward, running every timer that comes due in order, with the promise
  // callbacks each one starts settled before the next.
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    await flush();
    for (;;) {
      const due = [...this.timers.values()].filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.now = due.at;
      if (due.every === null) this.timers.delete(due.id);
      else due.at += due.every;
      due.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

export class FakeSocket implements ChatSocket {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  failSend = false;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;

  constructor(
    readonly url: string,
    readonly at: number,
  ) {}

  send(data: string): void {
    if (this.failSend) throw new Error("send failed");
    this.sent.push(JSON.parse(data));
  }
  close(): void {
    this.readyState = 3;
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(f: Record<string, unknown> | string): void {
    this.onmessage?.({ data: typeof f === "string" ? f : JSON.stringify(f) });
  }
  // The connection fails: an error, then the close that always follows it.
  fail(): void {
    this.readyState = 3;
    this.onerror?.({});
    this.onclose?.({});
  }
}

export function serverMessage(id: number, role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    agent_id: 7,
    channel: "chat",
    user_id: role === "user" ? 42 : 0,
    role,
    content,
    tool_calls: null,
    tool_call_id: null,
    tool_name: null,
    reasoning: null,
    created_at: "2026-01-01T00:00:00Z",
    attachments: null,
    ...extra,
  };
}

// The server as the store sees it: history, tickets, REST answers, a pending question.
export class FakeServer implements SessionApi {
  history: ChatMessage[] = [];
  ticketFails = false;
  historyFails = false;
  tickets = 0;
  historyCalls = 0;
  restSent: { content: string; chatId?: string }[] = [];
  restAnswer: (content: string) => Promise<{ chat_id?: unknown; stop_status?: unknown }> = async () => ({ chat_id: "c1" });
  ask: { call_id?: unknown; question?: unknown; options?: unknown } = {};

  getWSTicket = async (): Promise<{ ticket?: unknown }> => {
    this.tickets++;
    if (this.ticketFails) throw new Error("401");
    return { ticket: `t ${this.tickets}/&` };
  };
  agentMessages = async (_agent: number, opts: { limit: number }): Promise<unknown> => {
    this.historyCalls++;
    if (this.historyFails) throw new Error("down");
    return this.history.slice(-opts.limit).map((m) => ({ ...m }));
  };
  chatSend = (_agent: number, content: string, chatId?: string) => {
    this.restSent.push({ content, chatId });
    return this.restAnswer(content);
  };
  pendingAsk = async () => this.ask;

  store(role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage {
    const m = serverMessage(this.history.length + 1, role, content, extra);
    this.history.push(m);
    return m;
  }
}

export interface Harness {
  store: ChatStore;
  clock: FakeClock;
  server: FakeServer;
  sockets: FakeSocket[];
  notices: [NoticeKind, string][];
  todos: [number, unknown[]][];
  todoLoads: number[];
  visible: { value: boolean; fire: () => void };
  refuse: { value: boolean }; // new sockets fail as soon as the store listens to them
  socket: () => FakeSocket;
}

export function harness(overrides: Partial<ChatDeps> = {}): Harness {
  const clock = new FakeClock();
  const server = new FakeServer();
  const sockets: FakeSocket[] = [];
  const notices: [NoticeKind, string][] = [];
  const todos: [number, unknown[]][] = [];
  const todoLoads: number[] = [];
  const listeners = new Set<() => void>();
  const visible = { value: true, fire: () => listeners.forEach((fn) => fn()) };
  let ids = 0;
  const refuse = { value: false };
  const store = new ChatStore({
    now: () => clock.now,
    timers: clock,
    openSocket: (url) => {
      const s = new FakeSocket(url, clock.now);
      sockets.push(s);
      if (refuse.value) queueMicrotask(() => s.fail());
      return s;
    },
    api: server,
    hasAdapter: () => true,
    chatServerBase: () => "https://q.example/base/",
    userId: () => 42,
    notify: (kind, message) => void notices.push([kind, message]),
    visibility: {
      visible: () => visible.value,
      subscribe: (fn) => {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
    },
    newId: () => `id${++ids}`,
    stores: {
      fillFrom: () => {},
      pushTodos: (agent, list) => void todos.push([agent, list]),
      loadTodos: (agent) => void todoLoads.push(agent),
      loadTodosIfNeeded: () => {},
    },
    ...overrides,
  });
  store.setAgent(7, "Мира");
  return { store, clock, server, sockets, notices, todos, todoLoads, visible, refuse, socket: () => sockets[sockets.length - 1] };
}

// A store with an open socket.
export async function connected(overrides: Partial<ChatDeps> = {}): Promise<Harness> {
  const h = harness(overrides);
  void h.store.connectWS();
  await flush();
  h.socket().open();
  await flush();
  return h;
}

// One conversation with one agent: the message list kept merged with the server's history, the
// chat socket with its reconnection, the live turn, REST mode when the socket cannot be kept
// up, and a watchdog for a server that goes quiet in the middle of a turn. Plain TypeScript:
// the view subscribes to it, and the clock, timers, socket and server calls are injected.
import type { SessionApi } from "../chat-api";
import { chatMerge } from "../messages/merge";
import { isServerMessage, normalizeMessage, type Attachment, type ChatMessage } from "../messages/message";
import { oldestServerId, sortedMessages } from "../messages/order";
import { SmallStore } from "../../../lib/small-store";
import type { NoticeKind } from "../../../lib/notifications";
import { TurnFrames, type Timers, type TurnHost } from "./frames";
import { RestPoll } from "./rest-poll";
import {
  HISTORY_PAGE,
  REST_WS_RETRY_MS,
  WATCHDOG_HARD_TIMEOUT_MS,
  WATCHDOG_INTERVAL_MS,
  WATCHDOG_TIMEOUT_MS,
  WS_BASE_DELAY,
  WS_MAX_DELAY,
  WS_MAX_RECONNECT,
  WS_MAX_RECONNECT_NEVER_CONNECTED,
  connectionNotice,
  finalisedTurn,
  hasRunningTool,
  initialState,
  isAgentBusy,
  type ChatState,
  type StoredState,
} from "./state";
import { isBlank, randomId, text } from "./text";

// The part of a browser WebSocket that the store uses.
export interface ChatSocket {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}
const OPEN = 1;

// The page-wide stores as the chat fills them: reactions and favourites from every history
// batch, an agent's todos from the chat's frames or loaded from the server.
export interface PageStores {
  // Reactions and favourites from a page of history; entries of messages not in `held` (the
  // list after the page was taken in) are dropped.
  fillFrom(batch: ChatMessage[], held: ChatMessage[]): void;
  pushTodos(agentId: number, list: unknown[]): void;
  loadTodos(agentId: number): void;
  loadTodosIfNeeded(agentId: number): void; // unless the agent's list is already there
}

export interface ChatDeps {
  now(): number;
  timers: Timers & { setInterval(fn: () => void, ms: number): unknown; clearInterval(handle: unknown): void };
  openSocket(url: string): ChatSocket;
  api: SessionApi;
  hasAdapter(): boolean;
  chatServerBase(): string;
  userId(): number; // the signed-in user, for local copies of their messages
  notify(kind: NoticeKind, message: string): void;
  visibility: { visible(): boolean; subscribe(fn: () => void): () => void };
  newId?: () => string;
  stores: PageStores;
}

export const NOT_AUTHENTICATED = "Not authenticated";
export const WATCHDOG_RESET_TEXT = `Ход агента сброшен: сервер не отвечал более ${Math.round(WATCHDOG_HARD_TIMEOUT_MS / 60_000)} мин.`;

// The socket address: the base's scheme becomes "wss:" for https and "ws:" otherwise.
export function chatSocketURL(base: string, agentId: number, ticket: string): string {
  const scheme = /^[a-z][a-z0-9+.-]*:/i.exec(base);
  const rest = (scheme ? base.slice(scheme[0].length) : base).replace(/\/+$/, "");
  return `${/^https/i.test(base) ? "wss:" : "ws:"}${rest}/ws/v1/agents/${agentId}/chat?ticket=${encodeURIComponent(ticket)}`;
}

const isStopText = (t: string): boolean => t.trim().toLowerCase() === "/stop";
const maxServerId = (list: ChatMessage[]): number => list.reduce((max, m) => (isServerMessage(m) && m.id > max ? m.id : max), 0);
// Where the reply being recorded began: the newest user message (a local copy by the server id
// known when it was sent).
const turnFloor = (list: ChatMessage[]): number =>
  list.reduce((max, m) => (m.role !== "user" ? max : Math.max(max, isServerMessage(m) ? m.id : (m.match_after ?? 0))), 0);

// The largest frame the server reads from the chat socket; a longer one closes the socket.
export const MAX_FRAME_BYTES = 1 << 20;
export const tooLongText = (bytes: number): string =>
  `Сообщение слишком длинное (${(bytes / 1_048_576).toFixed(1)} МБ): сервер принимает не больше 1 МБ. Сократите текст или отправьте его файлом.`;
// A sent message that nothing has confirmed or refused yet is checked against the history
// after this long (while the agent is not working on it).
export const PENDING_CHECK_MS = 30_000;
export const UNDELIVERED_NOTICE = "Сообщение не доставлено. Отправьте его ещё раз.";

// A message sent over the socket that no frame has named yet. `adoptedBy`: the turn that took
// it up; `due`: the next history answer decides it.
interface PendingSend {
  sentAt: number;
  adoptedBy: string | null;
  due: boolean;
}

export class ChatStore {
  private stored: StoredState;
  private readonly snapshot: SmallStore<ChatState>; // the stored state with what derives from it
  private readonly frames: TurnFrames;
  private readonly rest: RestPoll;
  private readonly newId: () => string;

  private socket: ChatSocket | null = null;
  private connectSeq = 0; // every connect attempt; an older attempt's ticket answer is dropped
  private attempts = 0;
  private reconnectTimer: unknown = null;
  private retryDueAt = 0;
  private countdown: unknown = null;
  private wasOpen = false;
  private destroyed = false;
  private nextLocalId = -1;
  private askVersion = 0; // every change of the pending question
  private sendGeneration = 0; // every send
  private stopGeneration: number | null = null; // the send a stop belongs to
  private readonly pending = new Map<string, PendingSend>(); // by client_temp_id
  private lastCheckAt = Number.NEGATIVE_INFINITY; // the last history fetch that had to decide a pending send
  private readonly stopWatchdog: () => void;
  private readonly stopVisibility: () => void;

  constructor(private readonly deps: ChatDeps) {
    this.newId = deps.newId ?? randomId;
    this.stored = initialState(deps.now());
    this.snapshot = new SmallStore(this.derive(this.stored));
    const host: TurnHost = {
      state: () => this.stored,
      set: (patch) => this.set(patch),
      now: () => deps.now(),
      timers: deps.timers,
      finalise: (clearAsk) => this.finalise(clearAsk),
      appendLocal: (fields) => this.appendMessage(this.localMessage(fields)),
      appendMessage: (m) => this.appendMessage(m),
      fetchAndMerge: () => this.fetchAndMerge(),
      notify: (kind, message) => this.notify(kind, message),
      pushTodos: (agent, list) => deps.stores.pushTodos(agent, list),
      loadTodos: (agent) => deps.stores.loadTodos(agent),
      agentId: () => this.stored.agentId,
      newId: () => this.newId(),
      settled: (temp) => this.pending.delete(temp),
      adopted: (turnId) => this.pending.forEach((p) => (p.adoptedBy ??= turnId)),
      released: (turnId) => this.pending.forEach((p) => p.adoptedBy === turnId && (p.adoptedBy = null)),
    };
    this.frames = new TurnFrames(host);
    this.rest = new RestPoll({
      ...host,
      socketOpen: () => this.isWsOpen(),
      destroyed: () => this.destroyed,
      sendGeneration: () => this.sendGeneration,
      stopGeneration: () => this.stopGeneration,
      setStopGeneration: (g) => (this.stopGeneration = g),
      enterRestMode: () => this.enterRestMode(),
      enterAwaiting: () => this.enterAwaiting(),
      clearPendingAsk: () => this.setPendingAsk(null),
      localMessage: (fields) => this.localMessage(fields),
      copyBeingResent: (content, temp) => this.copyBeingResent(content, temp),
      dropResent: (copy) => this.dropResent(copy),
      recordActivity: () => this.frames.recordActivity(),
      chatSend: (agent, content, chatId) => deps.api.chatSend(agent, content, chatId),
    });
    const watchdog = deps.timers.setInterval(() => this.watchdogTick(), WATCHDOG_INTERVAL_MS);
    this.stopWatchdog = () => deps.timers.clearInterval(watchdog);
    this.stopVisibility = deps.visibility.subscribe(() => this.onVisibility());
  }

  // --- reading -----------------------------------------------------------------------------

  subscribe = (fn: () => void): (() => void) => this.snapshot.subscribe(fn);

  getState = (): ChatState => this.snapshot.getState();

  isWsOpen(): boolean {
    return this.socket !== null && this.socket.readyState === OPEN;
  }

  // --- the list ----------------------------------------------------------------------------

  setAgent(id: number, name: string): void {
    this.set({ agentId: id, agentName: name });
  }

  setMessages(list: ChatMessage[]): void {
    this.set({ messages: list.map(normalizeMessage) });
  }

  prependMessages(list: ChatMessage[]): void {
    this.set({ messages: [...list.map(normalizeMessage), ...this.stored.messages] });
  }

  clearMessages(): void {
    this.set({ messages: [] });
  }

  // Adds one message at the end; a local copy is anchored after the newest server message,
  // and can only be matched by content to a server message stored after its turn began.
  appendMessage(m: ChatMessage): void {
    const list = this.stored.messages;
    let message = m;
    if (!isServerMessage(m)) {
      const anchor = maxServerId(list);
      message = { ...m };
      if (m.sort_anchor === undefined && anchor > 0) message.sort_anchor = anchor;
      if (m.match_after === undefined) message.match_after = m.role === "user" ? anchor : turnFloor(list);
    }
    this.set({ messages: [...list, message] });
  }

  initTokens(used: number, max: number): void {
    const patch: Partial<StoredState> = {};
    if (used > 0) patch.tokensUsed = used;
    if (max > 0) patch.tokensMax = max;
    this.set(patch);
  }

  // The chat view's own failure texts go to the same banner.
  setError(text: string): void {
    this.set({ error: text });
  }

  resetState(): void {
    this.finalise(true);
    this.frames.resetTurnMemory();
    this.set({
      tokensUsed: 0,
      tokensMax: 0,
      activeSubagents: new Map(),
      subagentPanelVisible: true,
      extractionActive: false,
      extractionCount: 0,
    });
  }

  // --- the socket --------------------------------------------------------------------------

  async connectWS(): Promise<void> {
    const agentId = this.stored.agentId;
    if (agentId === null || this.destroyed) return;
    this.cancelReconnect();
    this.dropSocket();
    const mine = ++this.connectSeq;
    // A socket replaced while open is no longer the connection, though its close never comes.
    this.set({ connected: false, connection: this.stored.restMode ? "rest" : "connecting" });
    let url = "";
    try {
      if (!this.deps.hasAdapter()) throw new Error("no request adapter");
      const answer = await this.deps.api.getWSTicket(agentId);
      const ticket = text(answer?.ticket);
      if (ticket === "") throw new Error("no ticket");
      url = chatSocketURL(this.deps.chatServerBase(), agentId, ticket);
    } catch {
      if (mine === this.connectSeq && !this.destroyed) this.ticketFailed();
      return;
    }
    if (mine !== this.connectSeq || this.destroyed) return;
    let socket: ChatSocket;
    try {
      socket = this.deps.openSocket(url);
    } catch {
      this.ticketFailed();
      return;
    }
    this.socket = socket;
    socket.onopen = () => this.onOpen();
    socket.onclose = () => this.onClose(socket);
    socket.onerror = () => this.onError();
    socket.onmessage = (ev) => {
      if (typeof ev.data === "string") this.frames.handle(ev.data);
    };
  }

  private ticketFailed(): void {
    this.set({ error: NOT_AUTHENTICATED, connection: this.stored.restMode ? "rest" : "closed" });
  }

  private onOpen(): void {
    const reopened = this.wasOpen;
    this.wasOpen = true;
    this.attempts = 0;
    this.rest.leave();
    this.set({ connected: true, error: "", restMode: false, connection: "open", retryInSeconds: 0 });
    if (reopened) void this.fetchAndMerge();
    this.restorePendingAsk();
  }

  private restorePendingAsk(): void {
    const agentId = this.stored.agentId;
    if (this.stored.pendingAsk !== null || agentId === null) return;
    const version = this.askVersion;
    this.deps.api.pendingAsk(agentId).then(
      (ask) => {
        if (this.destroyed || version !== this.askVersion || this.stored.pendingAsk !== null) return;
        const callId = text(ask?.call_id);
        const question = text(ask?.question);
        if (callId === "" || question === "") return;
        const buttons = Array.isArray(ask.options) ? ask.options.filter((b): b is string => typeof b === "string") : [];
        this.set({ pendingAsk: { call_id: callId, question, buttons } });
      },
      () => {},
    );
  }

  private onClose(socket: ChatSocket): void {
    if (socket !== this.socket) return;
    this.dropSocket();
    this.set({ connected: false });
    this.finaliseKeepingError();
    this.scheduleReconnect();
    // What went out into a socket that closed may never have been read: the history decides.
    let due = false;
    this.pending.forEach((p) => {
      if (p.adoptedBy === null) due = p.due = true;
    });
    if (due) void this.fetchAndMerge();
  }

  private onError(): void {
    this.set({ connected: false });
    this.finaliseKeepingError();
  }

  // A lost connection ends the live turn but not the banner: while nothing works, the user
  // keeps seeing why.
  private finaliseKeepingError(): void {
    const error = this.stored.error;
    this.finalise(false);
    this.set({ error });
  }

  private scheduleReconnect(): void {
    if (this.destroyed) return;
    const limit = this.wasOpen ? WS_MAX_RECONNECT : WS_MAX_RECONNECT_NEVER_CONNECTED;
    if (this.attempts >= limit) {
      this.enterRestMode();
      return;
    }
    const delay = Math.min(WS_BASE_DELAY * 2 ** this.attempts, WS_MAX_DELAY);
    this.attempts++;
    this.retryIn(delay, () => void this.connectWS());
    this.set({ connection: this.stored.restMode ? "rest" : "reconnecting" });
  }

  // REST mode: messages go over HTTP; the socket is tried again after a minute.
  private enterRestMode(): void {
    if (this.destroyed) return;
    this.cancelReconnect();
    this.attempts = 0;
    this.set({ restMode: true, connection: "rest" });
    this.retryIn(REST_WS_RETRY_MS, () => {
      if (!this.stored.connected) void this.connectWS();
    });
  }

  // The single reconnect timer, and the countdown the view shows beside it.
  private retryIn(ms: number, fn: () => void): void {
    this.cancelReconnect();
    this.retryDueAt = this.deps.now() + ms;
    this.reconnectTimer = this.deps.timers.setTimeout(() => {
      this.reconnectTimer = null;
      this.stopCountdown();
      this.set({ retryInSeconds: 0 });
      fn();
    }, ms);
    this.set({ retryInSeconds: Math.ceil(ms / 1000) });
    this.countdown = this.deps.timers.setInterval(() => {
      this.set({ retryInSeconds: Math.max(0, Math.ceil((this.retryDueAt - this.deps.now()) / 1000)) });
    }, 1000);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) this.deps.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.stopCountdown();
    if (this.stored.retryInSeconds !== 0) this.set({ retryInSeconds: 0 });
  }

  private stopCountdown(): void {
    if (this.countdown !== null) this.deps.timers.clearInterval(this.countdown);
    this.countdown = null;
  }

  private dropSocket(): void {
    const old = this.socket;
    this.socket = null;
    if (!old) return;
    old.onopen = old.onclose = old.onerror = old.onmessage = null;
    try {
      old.close();
    } catch {
      // Closing a socket that never opened may throw; it is gone either way.
    }
  }

  private onVisibility(): void {
    if (!this.deps.visibility.visible() || this.stored.connected || this.destroyed) return;
    this.cancelReconnect();
    this.attempts = 0;
    void this.connectWS();
  }

  // --- history -----------------------------------------------------------------------------

  // Every answer also settles the pending sends it can: one whose copy the merge replaced or
  // matched is confirmed; one that was due when the fetch began and is still not there is
  // marked undelivered.
  async fetchAndMerge(): Promise<void> {
    const agentId = this.stored.agentId;
    if (agentId === null || this.destroyed) return;
    const decides = [...this.pending].filter(([, p]) => p.due).map(([temp]) => temp);
    if (decides.length > 0) this.lastCheckAt = this.deps.now();
    let answer: unknown;
    try {
      answer = await this.deps.api.agentMessages(agentId, { limit: HISTORY_PAGE });
    } catch {
      return;
    }
    if (this.destroyed || !Array.isArray(answer)) return;
    const batch = answer as ChatMessage[];
    if (batch.length > 0) {
      this.set({ messages: chatMerge(this.stored.messages, batch) });
      this.deps.stores.fillFrom(batch, this.stored.messages);
    }
    if (batch.length === 0 || isServerMessage(batch[0])) this.settlePending(decides);
  }

  private settlePending(decides: string[]): void {
    const waiting = new Set<string>();
    for (const m of this.stored.messages) if (!isServerMessage(m) && m.client_temp_id) waiting.add(m.client_temp_id);
    for (const temp of [...this.pending.keys()]) if (!waiting.has(temp)) this.pending.delete(temp);
    const lost = new Set(decides.filter((temp) => this.pending.get(temp)?.adoptedBy === null));
    if (lost.size === 0) return;
    lost.forEach((temp) => this.pending.delete(temp));
    this.set({
      messages: this.stored.messages.map((m) =>
        !isServerMessage(m) && m.client_temp_id !== undefined && lost.has(m.client_temp_id) ? { ...m, delivery_failed: true } : m,
      ),
    });
    if (this.stored.waitingForAgent && this.stored.activeTurnId === null) this.finalise(false);
    this.notify("error", UNDELIVERED_NOTICE);
  }

  // A send that has waited long enough while the agent shows no work is checked.
  private checkPending(): void {
    if (this.destroyed || this.pending.size === 0) return;
    const now = this.deps.now();
    const s = this.stored;
    const working = s.isThinking || s.streamingText !== "" || s.streamingReasoning !== "" || hasRunningTool(s);
    let due = false;
    this.pending.forEach((p) => {
      if (p.adoptedBy === null && !working && now - p.sentAt >= PENDING_CHECK_MS) p.due = true;
      due ||= p.due;
    });
    if (due && now - this.lastCheckAt >= PENDING_CHECK_MS) void this.fetchAndMerge();
  }

  // --- sending -----------------------------------------------------------------------------

  sendMessage(content: string, attachments: Attachment[] = [], resendTempId?: string): boolean | undefined {
    if (isBlank(content) && attachments.length === 0) return undefined;
    if (!this.isWsOpen()) return false;
    if (isStopText(content)) return this.stopAgent();
    const tempId = `tmp_${this.newId()}`;
    const frame: Record<string, unknown> = { type: "message", content, client_temp_id: tempId };
    if (attachments.length > 0) frame.media = attachments;
    const data = JSON.stringify(frame);
    const bytes = new TextEncoder().encode(data).length;
    if (bytes > MAX_FRAME_BYTES) {
      this.notify("error", tooLongText(bytes));
      return false;
    }
    const resent = this.copyBeingResent(content, resendTempId);
    const local = this.localMessage({ role: "user", content, client_temp_id: tempId, attachments: attachments.length > 0 ? attachments : null });
    this.appendMessage(local);
    try {
      this.socket!.send(data);
    } catch {
      this.set({ messages: this.stored.messages.filter((m) => m.id !== local.id) });
      return false;
    }
    this.pending.set(tempId, { sentAt: this.deps.now(), adoptedBy: null, due: false });
    this.dropResent(resent);
    this.enterAwaiting();
    this.setPendingAsk(null);
    return true;
  }

  // The copy that a send repeats: by its temp id, else the newest undelivered copy of the text.
  private copyBeingResent(content: string, resendTempId?: string): ChatMessage | undefined {
    const locals = this.stored.messages.filter((m) => !isServerMessage(m));
    if (resendTempId) {
      const byTemp = locals.find((m) => m.client_temp_id === resendTempId);
      if (byTemp) return byTemp;
    }
    return locals.reverse().find((m) => m.delivery_failed && m.content === content);
  }

  // The new copy takes the place of the failed one, so the text is shown once.
  private dropResent(copy: ChatMessage | undefined): void {
    if (copy) this.set({ messages: this.stored.messages.filter((m) => m !== copy) });
  }

  private enterAwaiting(): void {
    this.sendGeneration++;
    this.stopGeneration = null;
    this.frames.clearShown();
    this.set({ stopInFlight: false, waitingForAgent: true, agentPhase: "thinking", lastBackendActivityAt: this.deps.now(), activeTurnId: null });
  }

  stopAgent(): boolean {
    if (this.stored.stopInFlight) return true;
    if (this.isWsOpen()) {
      try {
        this.socket!.send(JSON.stringify({ type: "control", action: "stop" }));
      } catch {
        return false;
      }
      const busy = isAgentBusy(this.stored);
      this.set({ stopInFlight: true });
      if (busy) this.setPendingAsk(null);
      return true;
    }
    if (!this.stored.restMode || !isAgentBusy(this.stored)) return false;
    this.set({ stopInFlight: true });
    const generation = this.sendGeneration;
    void this.sendREST("/stop").then((accepted) => {
      if (!accepted && generation === this.sendGeneration) this.set({ stopInFlight: false });
    });
    return true;
  }

  answerAskUser(answer: string): boolean {
    if (!this.isWsOpen()) return false;
    const tempId = `tmp_${this.newId()}`;
    try {
      this.socket!.send(JSON.stringify({ type: "message", content: answer, client_temp_id: tempId }));
    } catch {
      return false;
    }
    this.pending.set(tempId, { sentAt: this.deps.now(), adoptedBy: null, due: false });
    this.setPendingAsk(null);
    this.appendMessage(this.localMessage({ role: "user", content: answer, client_temp_id: tempId }));
    return true;
  }

  sendREST(content: string, resendTempId?: string): Promise<boolean> {
    return this.rest.send(content, resendTempId);
  }

  // --- live turn ---------------------------------------------------------------------------

  // The sends the ending turn took up and nothing named are decided by the next history answer
  // (a turn that took them up may have been another's).
  private finalise(clearAsk: boolean): void {
    const s = this.stored;
    this.stopGeneration = null;
    this.pending.forEach((p) => {
      if (p.adoptedBy === null || p.adoptedBy !== s.activeTurnId) return;
      p.adoptedBy = null;
      p.due = true;
    });
    if (clearAsk && s.pendingAsk !== null) this.askVersion++;
    this.set(finalisedTurn(clearAsk));
  }

  private setPendingAsk(ask: ChatState["pendingAsk"]): void {
    if (ask === this.stored.pendingAsk) return;
    this.askVersion++;
    this.set({ pendingAsk: ask });
  }

  // A local copy: next negative id, this agent, the current time; user messages carry the
  // signed-in user's id.
  private localMessage(fields: Partial<ChatMessage> & { role: string; content: string }): ChatMessage {
    return {
      id: this.nextLocalId--,
      agent_id: this.stored.agentId ?? 0,
      channel: "chat",
      user_id: fields.role === "user" ? this.deps.userId() || 0 : 0,
      tool_calls: null,
      tool_call_id: null,
      tool_name: null,
      reasoning: null,
      created_at: new Date(this.deps.now()).toISOString(),
      attachments: null,
      ...fields,
    };
  }

  private watchdogTick(): void {
    this.checkPending();
    const s = this.stored;
    if (this.destroyed || !isAgentBusy(s)) {
      if (s.agentPhase !== "idle") this.set({ agentPhase: "idle" });
      return;
    }
    const silence = this.deps.now() - s.lastBackendActivityAt;
    if (silence <= WATCHDOG_TIMEOUT_MS) return;
    if (s.agentPhase !== "unresponsive") {
      const onlyThinking = s.streamingText === "" && s.streamingReasoning === "" && !hasRunningTool(s);
      this.set({ agentPhase: "unresponsive", ...(onlyThinking ? { isThinking: false, thinkingAgentName: "" } : {}) });
    }
    if (silence > WATCHDOG_HARD_TIMEOUT_MS && !hasRunningTool(this.stored)) {
      this.finalise(false);
      this.set({
        lastErrorText: WATCHDOG_RESET_TEXT,
        activeSubagents: new Map(),
        subagentPanelVisible: true,
        extractionActive: false,
        extractionCount: 0,
      });
      this.notify("error", WATCHDOG_RESET_TEXT);
    }
  }

  // --- the end -----------------------------------------------------------------------------

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.cancelReconnect();
    this.rest.stopPolling();
    this.stopVisibility();
    this.stopWatchdog();
    this.frames.stop();
    this.dropSocket();
  }

  // --- state -------------------------------------------------------------------------------

  private notify(kind: NoticeKind, message: string): void {
    if (!this.destroyed) this.deps.notify(kind, message);
  }

  // A destroyed store never changes again: late answers, frames and timers are dropped here.
  private set(patch: Partial<StoredState>): void {
    if (this.destroyed) return;
    const next = { ...this.stored, ...patch };
    const keys = Object.keys(patch) as (keyof StoredState)[];
    if (!keys.some((k) => next[k] !== this.stored[k])) return;
    const messagesChanged = next.messages !== this.stored.messages;
    this.stored = next;
    this.snapshot.replace(this.derive(next, messagesChanged ? undefined : this.snapshot.getState()));
  }

  private derive(s: StoredState, previous?: ChatState): ChatState {
    const sorted = previous ? previous.sortedMessages : sortedMessages(s.messages);
    return {
      ...s,
      sortedMessages: sorted,
      oldestServerId: previous ? previous.oldestServerId : oldestServerId(s.messages),
      agentBusy: isAgentBusy(s),
      activeSubagentCount: [...s.activeSubagents.values()].filter((e) => e.status === "running").length,
      connectionNotice: connectionNotice(s),
    };
  }
}

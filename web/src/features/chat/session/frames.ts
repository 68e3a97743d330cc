// What each server frame of the chat socket does to the conversation. The handlers read and
// change the store through `TurnHost`; they own the per-turn bookkeeping that only frames touch:
// the final texts already shown, whether todos came during the turn, and the two display timers
// (extracted-fact count, sub-agent area).
import type { ChatMessage } from "../messages/message";
import { isServerMessage, withServerId } from "../messages/message";
import { sortedMessages } from "../messages/order";
import type { NoticeKind } from "../../../lib/notifications";
import {
  EXTRACTION_SHOW_MS,
  SUBAGENT_HIDE_MS,
  isAgentBusy,
  type StoredState,
  type SubagentEntry,
  type ToolEntry,
} from "./state";
import { appendCapped, capped, isBlank, listOf, objectOf, positiveInt, text, withoutControls, type Frame } from "./text";

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface TurnHost {
  state(): StoredState;
  set(patch: Partial<StoredState>): void;
  now(): number;
  timers: Timers;
  finalise(clearAsk: boolean): void;
  // Appends a local copy built by the store (next negative id, anchor, agent, time).
  appendLocal(fields: Partial<ChatMessage> & { role: string; content: string }): void;
  appendMessage(m: ChatMessage): void;
  fetchAndMerge(): Promise<void>;
  notify(kind: NoticeKind, message: string): void;
  pushTodos(agentId: number, list: unknown[]): void;
  loadTodos(agentId: number): void;
  agentId(): number | null;
  newId(): string;
  // A frame named a sent message (stored or refused); a turn took up the messages sent since
  // the last one; a held turn was let go without having done anything.
  settled(clientTempId: string): void;
  adopted(turnId: string): void;
  released(turnId: string): void;
}

export const DEFAULT_BATCH_TITLE = "Выполняю действия";
const TERMINAL = new Set(["stream_end", "message", "stop_pending", "turn_end", "ask_user", "error"]);

export class TurnFrames {
  private shown = new Set<string>();
  private todosThisTurn = false;
  private extractionTimer: unknown = null;
  private subagentHideTimer: unknown = null;
  private heldQuiet = false; // the held turn has sent nothing since the frame that adopted it
  private seenTurns = new Set<string>();

  constructor(private readonly h: TurnHost) {}

  clearShown(): void {
    this.shown.clear();
  }

  // Cancels the display timers (destroy).
  stop(): void {
    this.cancel("extractionTimer");
    this.cancel("subagentHideTimer");
  }

  resetTurnMemory(): void {
    this.shown.clear();
    this.todosThisTurn = false;
  }

  handle(raw: string): void {
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return;
    }
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return;
    const f = parsed as Frame;
    this.recordActivity();
    const event = text(f.event);
    const turnId = text(f.turn_id);
    this.releaseStray(event, turnId);
    if (turnId !== "") {
      if (this.seenTurns.size >= 256) this.seenTurns.clear();
      this.seenTurns.add(turnId);
    }
    if (["message_persisted", "thinking", "delta", "reasoning_delta"].includes(event)) this.adopt(turnId, event === "message_persisted");
    if (event === "agent_status" && f.busy === true) this.adopt(turnId, false);
    if (TERMINAL.has(event) && !(event === "error" && text(f.client_temp_id) !== "") && !this.ofThisTurn(turnId)) return;
    const handler = this.handlers[event];
    if (handler) handler(f);
  }

  // A frame or poll from the server: the agent is alive.
  recordActivity(): void {
    const s = this.h.state();
    const patch: Partial<StoredState> = { lastBackendActivityAt: this.h.now() };
    if (s.agentPhase === "unresponsive") patch.agentPhase = isAgentBusy(s) ? "thinking" : "idle";
    this.h.set(patch);
  }

  // A turn adopted by "message_persisted" has not shown that it runs until its next frame.
  private adopt(turnId: string, quietly: boolean): void {
    if (turnId === "" || this.h.state().activeTurnId !== null) return;
    this.h.set({ activeTurnId: turnId });
    this.heldQuiet = quietly;
    this.h.adopted(turnId);
  }

  // A held turn that never went on (a scheduled turn, another device's, a server that
  // restarted) does not hold the chat: frames of another turn let it go when it has sent
  // nothing since the "message_persisted" that adopted it; so does the end of a turn never seen
  // starting, while the held one shows nothing at all.
  private releaseStray(event: string, turnId: string): void {
    const held = this.h.state().activeTurnId;
    if (turnId === "" || held === null) return;
    if (turnId === held) {
      this.heldQuiet = false;
      return;
    }
    const s = this.h.state();
    const showsNothing = !s.isThinking && s.streamingText === "" && s.streamingReasoning === "" && s.activeToolEntries.length === 0;
    const unseenEnd = TERMINAL.has(event) && !this.seenTurns.has(turnId) && showsNothing;
    if (!this.heldQuiet && !unseenEnd) return;
    this.h.set({ activeTurnId: null });
    this.h.released(held);
  }

  private ofThisTurn(turnId: string): boolean {
    const held = this.h.state().activeTurnId;
    return turnId === "" || held === null || turnId === held;
  }

  // A final reply text is shown once per turn; a blank one counts as shown.
  private alreadyShown(value: string): boolean {
    const key = value.trim();
    if (key === "") return true;
    if (this.shown.has(key)) {
      console.debug("duplicate final text suppressed (#348)", key.length, key.slice(0, 80));
      return true;
    }
    this.shown.add(key);
    return false;
  }

  private readonly handlers: Record<string, (f: Frame) => void> = {
    message_persisted: (f) => this.persisted(f),
    thinking: (f) => {
      this.h.set({
        isThinking: true,
        thinkingAgentName: text(f.agent_name),
        agentPhase: "thinking",
        retryMessage: "",
        streamingReasoning: "",
      });
      this.shown.clear();
      this.ensureUserMessage();
    },
    delta: (f) => {
      const s = this.h.state();
      this.h.set({ isThinking: false, thinkingAgentName: "", agentPhase: "thinking", streamingText: s.streamingText + text(f.text) });
    },
    reasoning_delta: (f) => {
      if (typeof f.text !== "string") console.warn("reasoning_delta: text is not a string");
      const s = this.h.state();
      this.h.set({
        isThinking: false,
        agentPhase: "thinking",
        streamingReasoning: appendCapped(s.streamingReasoning, withoutControls(text(f.text))),
      });
    },
    stream_end: (f) => {
      const s = this.h.state();
      const final = isBlank(s.streamingText) ? text(f.text) : s.streamingText;
      const reasoning = s.streamingReasoning !== "" ? s.streamingReasoning : capped(text(f.reasoning_text));
      this.h.set({ isThinking: false, thinkingAgentName: "" });
      if (isBlank(final)) return;
      this.h.finalise(true);
      if (!this.alreadyShown(final)) {
        this.h.appendLocal({ role: "assistant", content: final, user_id: 0, reasoning: reasoning || null });
      }
    },
    message: (f) => {
      this.h.finalise(true);
      const value = text(f.text);
      if (value !== "" && !this.alreadyShown(value)) this.h.appendLocal({ role: "assistant", content: value, user_id: 0 });
    },
    stop_pending: (f) => {
      if (isAgentBusy(this.h.state())) this.h.notify("info", text(f.text) || "Ожидаем завершения операции.");
    },
    turn_end: (f) => this.turnEnd(f),
    agent_status: (f) => (f.busy === true ? this.busyStatus(f) : this.h.finalise(false)),
    retry: (f) => this.h.set({ agentPhase: "retrying", retryMessage: text(f.text) || "Модель не отвечает, повторяю попытку…" }),
    error: (f) => (text(f.client_temp_id) !== "" ? this.deliveryError(f) : this.turnError(f)),
    tool_start: (f) => this.toolStart(f),
    tool_end: (f) => this.toolEnd(f),
    tool_batch_end: (f) => this.batchEnd(f),
    tool_iteration_update: (f) => this.iterationUpdate(f),
    extraction_start: () => {
      this.cancel("extractionTimer");
      this.h.set({ extractionActive: true, extractionCount: 0 });
    },
    extraction_end: (f) => this.extractionEnd(f),
    subagent_spawned: (f) => this.subagentSpawned(f),
    subagent_completed: (f) => this.subagentCompleted(f),
    ask_user: (f) => {
      this.h.finalise(false);
      const buttons = (listOf(f.buttons) ?? []).filter((b): b is string => typeof b === "string");
      const whole = text(f.text);
      const question = buttons.length > 0 ? whole.split("\n\nOptions:")[0].trim() : whole;
      this.h.set({ pendingAsk: { call_id: text(f.call_id), question, buttons } });
    },
    "todo.updated": (f) => {
      const agent = typeof f.agent_id === "number" ? f.agent_id : 0;
      if (agent === 0) return;
      this.h.pushTodos(agent, listOf(f.data) ?? []);
      this.todosThisTurn = true;
    },
  };

  private persisted(f: Frame): void {
    const id = positiveInt(f.message_id);
    const messages = this.h.state().messages;
    if (text(f.role) === "assistant") {
      if (id === null || typeof f.text !== "string") {
        console.warn("message_persisted: assistant frame without message_id or text dropped");
        return;
      }
      if (messages.some((m) => m.id === id)) return;
      const want = f.text.trim();
      const i = messages.findIndex((m) => !isServerMessage(m) && m.role === "assistant" && m.content.trim() === want);
      if (i < 0) return;
      const copy = withServerId(messages[i], id);
      delete copy.persist_failed;
      this.h.set({ messages: messages.map((m, k) => (k === i ? copy : m)) });
      return;
    }
    const temp = text(f.client_temp_id);
    if (temp === "" || id === null) {
      console.warn("message_persisted: frame without client_temp_id or message_id dropped");
      return;
    }
    this.h.settled(temp);
    if (!messages.some((m) => !isServerMessage(m) && m.client_temp_id === temp)) return;
    this.h.set({
      messages: messages.map((m) => {
        if (isServerMessage(m) || m.client_temp_id !== temp) return m;
        const copy = withServerId(m, id);
        delete copy.delivery_failed;
        return copy;
      }),
    });
  }

  // Makes sure the user's message that started the turn is in the list.
  private ensureUserMessage(): void {
    const last = sortedLast(this.h.state().messages);
    if (!last || last.role !== "user") void this.h.fetchAndMerge();
  }

  private turnEnd(f: Frame): void {
    // A reply the user stopped stays on screen as it was streamed, until the history brings
    // what the server kept of it.
    const s = this.h.state();
    const partial = s.stopInFlight && !this.alreadyShown(s.streamingText) ? { content: s.streamingText, reasoning: s.streamingReasoning || null } : null;
    this.h.finalise(false);
    if (partial) this.h.appendLocal({ role: "assistant", user_id: 0, ...partial });
    this.shown.clear();
    // A maximum of 0 is unknown (a failed turn): the known one and its figure stay.
    const tokens: Partial<StoredState> = {};
    if (typeof f.tokens_max === "number" && f.tokens_max > 0) tokens.tokensMax = f.tokens_max;
    if (typeof f.tokens_used === "number" && (f.tokens_max === undefined || tokens.tokensMax !== undefined)) tokens.tokensUsed = f.tokens_used;
    this.h.set(tokens);
    if (f.persist_failed === true) this.markUnsaved();
    void this.h.fetchAndMerge();
    const agent = this.h.agentId();
    if (!this.todosThisTurn && agent !== null) this.h.loadTodos(agent);
    this.todosThisTurn = false;
  }

  // Marks the local replies of the last turn as not stored by the server.
  private markUnsaved(): void {
    const messages = [...this.h.state().messages];
    let found = false;
    for (let i = messages.length - 1; i >= 0; i--) {
      const m = messages[i];
      if (isServerMessage(m) || m.role === "user") break;
      if (m.role !== "assistant") continue;
      found = true;
      if (!m.persist_failed) messages[i] = { ...m, persist_failed: true };
    }
    this.h.set({ messages });
    this.h.notify(
      "warning",
      found
        ? "Ответ показан, но не сохранён (ошибка БД) — при перезагрузке он может пропасть."
        : "Ответ агента не сохранён (ошибка БД).",
    );
  }

  private busyStatus(f: Frame): void {
    const s = this.h.state();
    const streamed = text(f.text) || text(f.streaming_text);
    const reasoning = capped(text(f.reasoning_text));
    const patch: Partial<StoredState> = {
      waitingForAgent: true,
      isThinking: streamed === "" && reasoning === "",
      thinkingAgentName: s.agentName,
      agentPhase: "thinking",
      streamingText: streamed,
      streamingReasoning: reasoning,
      activeToolEntries: [],
    };
    const tools = (listOf(f.active_tools) ?? []).filter((t) => objectOf(t) !== null) as Frame[];
    if (tools.length > 0) {
      patch.activeToolEntries = tools.map((t) => toolEntry({ tool: text(t.name), call_id: text(t.call_id), started_at: startedAt(t.started_at) }));
      Object.assign(patch, { isThinking: false, thinkingAgentName: "", agentPhase: "running_tool" });
    }
    this.h.set(patch);
    this.ensureUserMessage();
  }

  private turnError(f: Frame): void {
    this.h.finalise(false);
    const message = text(f.text) || "Ошибка агента";
    this.h.set({ lastErrorText: message, error: message });
    if (this.alreadyShown(message)) return;
    const detail = text(f.detail);
    this.h.appendLocal({ role: "assistant", content: message, user_id: 0, turn_failed: true, ...(detail ? { error_detail: detail } : {}) });
  }

  private deliveryError(f: Frame): void {
    const persist = text(f.status) === "persist_failed";
    const temp = text(f.client_temp_id);
    this.h.settled(temp);
    const messages = this.h.state().messages;
    const i = messages.findIndex((m) => !isServerMessage(m) && m.client_temp_id === temp);
    if (i < 0) {
      if (!persist) this.h.notify("warning", "Возможна ошибка доставки сообщения.");
      return;
    }
    if (persist) {
      this.h.notify("warning", text(f.text) || "Сообщение отправлено, но временно не сохранено (ошибка БД).");
      return;
    }
    if (messages[i].delivery_failed) return;
    this.h.set({ messages: messages.map((m, k) => (k === i ? { ...m, delivery_failed: true } : m)) });
    this.h.finalise(false);
    this.h.notify("error", "Сообщение не доставлено. Отправьте его ещё раз.");
  }

  private toolStart(f: Frame): void {
    const s = this.h.state();
    const tool = text(f.tool);
    const runs = [...s.activeSkillRuns];
    const args = tool === "skill" ? objectOf(f.arguments) : null;
    if (args && args.action === "begin" && typeof args.name === "string" && args.name !== "") {
      runs.push({ id: `skill_${this.h.newId()}`, name: args.name, goal: text(args.goal), startedAt: this.h.now() });
    }
    const entry = toolEntry({
      tool,
      call_id: text(f.call_id),
      args_preview: text(f.detail),
      args_full: text(f.arguments),
      started_at: text(f.started_at),
    });
    this.h.set({
      isThinking: false,
      thinkingAgentName: "",
      agentPhase: "running_tool",
      activeSkillRuns: runs,
      activeToolEntries: [...s.activeToolEntries, entry],
    });
  }

  private toolEnd(f: Frame): void {
    const s = this.h.state();
    const tool = text(f.tool);
    const args = tool === "skill" ? objectOf(f.arguments) : null;
    if (args && args.action === "end" && typeof args.name === "string" && args.name !== "") {
      const at = s.activeSkillRuns.map((r) => r.name).lastIndexOf(args.name);
      if (at >= 0) this.h.set({ activeSkillRuns: s.activeSkillRuns.filter((_, k) => k !== at) });
    }
    const entries = s.activeToolEntries;
    const callId = text(f.call_id);
    let i = callId === "" ? -1 : entries.findIndex((e) => e.status === "running" && e.call_id === callId);
    if (i < 0) i = entries.findIndex((e) => e.status === "running" && e.call_id === "" && e.tool === (tool || "unknown"));
    if (i < 0) {
      console.warn("tool_end dropped: no matching running entry");
      return;
    }
    const done: ToolEntry = {
      ...entries[i],
      status: text(f.status) || "completed",
      took: text(f.took),
      detail: text(f.detail),
      completed_at: text(f.completed_at),
      is_async: f.is_async === true,
      task_id: text(f.task_id),
    };
    this.h.set({ activeToolEntries: entries.map((e, k) => (k === i ? done : e)) });
  }

  private batchEnd(f: Frame): void {
    this.h.set({ activeToolEntries: [] });
    const title = text(f.detail) || DEFAULT_BATCH_TITLE;
    const entries = listOf(f.tools) ?? [];
    const messages = this.h.state().messages;
    const id = positiveInt(f.message_id);
    if (id !== null) {
      const i = messages.findIndex((m) => m.id === id);
      if (i < 0) {
        this.h.appendMessage(this.iterationMessage(id, title, entries));
        return;
      }
      if (messages[i].role !== "tool_iteration") {
        console.warn("tool_batch_end: message id belongs to another role");
        return;
      }
      const content = objectOf(messages[i].content);
      if (!content) {
        console.warn("tool_batch_end: stored content unreadable");
        return;
      }
      if (text(content.title) !== title) {
        console.warn("tool_batch_end title mismatch on merge");
        return;
      }
      const merged = [...(Array.isArray(content.entries) ? content.entries : []), ...entries];
      this.replaceContent(i, { ...content, entries: merged });
      return;
    }
    const last = messages[messages.length - 1];
    const lastContent = last?.role === "tool_iteration" ? objectOf(last.content) : null;
    if (lastContent && text(lastContent.title) === title) {
      const merged = [...(Array.isArray(lastContent.entries) ? lastContent.entries : []), ...entries];
      this.replaceContent(messages.length - 1, { ...lastContent, entries: merged });
      return;
    }
    this.h.appendLocal({ role: "tool_iteration", content: JSON.stringify({ title, entries }) });
  }

  private iterationUpdate(f: Frame): void {
    const id = positiveInt(f.message_id);
    const messages = this.h.state().messages;
    const i = id === null ? -1 : messages.findIndex((m) => m.id === id && m.role === "tool_iteration");
    if (i < 0) return;
    const content = objectOf(messages[i].content);
    const title = text(content?.title) || text(f.detail) || DEFAULT_BATCH_TITLE;
    this.replaceContent(i, { ...(content ?? {}), title, entries: listOf(f.tools) ?? [] });
  }

  private replaceContent(i: number, content: Record<string, unknown>): void {
    const messages = this.h.state().messages;
    this.h.set({ messages: messages.map((m, k) => (k === i ? { ...m, content: JSON.stringify(content) } : m)) });
  }

  private iterationMessage(id: number, title: string, entries: unknown[]): ChatMessage {
    return {
      id,
      agent_id: this.h.agentId() ?? 0,
      channel: "chat",
      user_id: 0,
      role: "tool_iteration",
      content: JSON.stringify({ title, entries }),
      tool_calls: null,
      tool_call_id: null,
      tool_name: null,
      reasoning: null,
      created_at: new Date(this.h.now()).toISOString(),
      attachments: null,
    };
  }

  private extractionEnd(f: Frame): void {
    const patch: Partial<StoredState> = { extractionActive: false };
    if (f.detail !== undefined && f.detail !== null) {
      const n = /^\s*\d+\s*$/.test(text(f.detail)) ? Number.parseInt(text(f.detail), 10) : 0;
      patch.extractionCount = Number.isSafeInteger(n) ? n : 0;
    }
    this.h.set(patch);
    if ((patch.extractionCount ?? 0) > 0) {
      this.cancel("extractionTimer");
      this.extractionTimer = this.h.timers.setTimeout(() => {
        this.extractionTimer = null;
        this.h.set({ extractionCount: 0 });
      }, EXTRACTION_SHOW_MS);
    }
  }

  private subagentSpawned(f: Frame): void {
    this.cancel("subagentHideTimer");
    const taskId = text(f.task_id) || `sub_${this.h.now()}`;
    const entry: SubagentEntry = {
      task_id: taskId,
      prompt_preview: text(f.prompt_preview),
      status: "running",
      started_at: this.h.now(),
      profile_name: text(f.profile),
    };
    const next = new Map(this.h.state().activeSubagents);
    next.set(taskId, entry);
    this.h.set({ subagentPanelVisible: true, activeSubagents: next });
  }

  private subagentCompleted(f: Frame): void {
    const taskId = text(f.task_id);
    const current = this.h.state().activeSubagents;
    const entry = current.get(taskId);
    if (!entry) return;
    const next = new Map(current);
    next.set(taskId, { ...entry, status: text(f.status) || "completed" });
    this.h.set({ activeSubagents: next });
    if ([...next.values()].some((e) => e.status === "running")) return;
    this.cancel("subagentHideTimer");
    this.subagentHideTimer = this.h.timers.setTimeout(() => {
      this.subagentHideTimer = null;
      this.h.set({ subagentPanelVisible: false, activeSubagents: new Map() });
    }, SUBAGENT_HIDE_MS);
  }

  private cancel(which: "extractionTimer" | "subagentHideTimer"): void {
    if (this[which] !== null) this.h.timers.clearTimeout(this[which]);
    this[which] = null;
  }
}

function toolEntry(fields: Partial<ToolEntry>): ToolEntry {
  return {
    tool: fields.tool || "unknown",
    call_id: fields.call_id ?? "",
    args_preview: fields.args_preview ?? "",
    args_full: fields.args_full ?? "",
    status: "running",
    took: "",
    detail: "",
    started_at: fields.started_at ?? "",
    completed_at: "",
    is_async: false,
    task_id: "",
  };
}

// `started_at` of a snapshot: seconds since the epoch become an ISO time; a text stays.
function startedAt(v: unknown): string {
  if (typeof v === "number" && Number.isFinite(v)) {
    const d = new Date(v * 1000);
    return Number.isNaN(d.getTime()) ? "" : d.toISOString();
  }
  return text(v);
}

const sortedLast = (list: ChatMessage[]): ChatMessage | undefined => {
  const sorted = sortedMessages(list);
  return sorted[sorted.length - 1];
};

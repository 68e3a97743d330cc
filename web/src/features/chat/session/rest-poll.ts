// REST mode: messages and stops go out as HTTP requests, and the history is polled until the
// reply has arrived (2.5 s, then 5 s and 10 s while nothing new comes; given up after 300 s).
import { isServerMessage, type ChatMessage } from "../messages/message";
import type { TurnHost } from "./frames";
import { REST_POLL_INTERVAL_MS, REST_POLL_MAX_INTERVAL_MS, REST_POLL_TIMEOUT_MS, hasRunningTool, isAgentBusy } from "./state";
import { isBlank, text } from "./text";

export interface RestHost extends TurnHost {
  socketOpen(): boolean;
  destroyed(): boolean;
  sendGeneration(): number;
  stopGeneration(): number | null;
  setStopGeneration(g: number | null): void;
  enterRestMode(): void;
  enterAwaiting(): void;
  clearPendingAsk(): void;
  localMessage(fields: Partial<ChatMessage> & { role: string; content: string }): ChatMessage;
  copyBeingResent(content: string, resendTempId?: string): ChatMessage | undefined;
  dropResent(copy: ChatMessage | undefined): void;
  recordActivity(): void;
  chatSend(agentId: number, content: string, chatId?: string): Promise<{ chat_id?: unknown; stop_status?: unknown }>;
}

const STOP_SETTLED = new Set(["stopped", "already_idle", "cleanup_unconfirmed", "stopped_no_divider"]);
const maxServerId = (list: ChatMessage[]): number => list.reduce((max, m) => (isServerMessage(m) && m.id > max ? m.id : max), 0);

export class RestPoll {
  private chatId: string | null = null;
  private timer: unknown = null;
  private inFlight = false;
  private baseline = 0;
  private deadline: number | null = null;
  private idleTicks = 0;
  private lastMax = 0;
  private awaitedId: number | null = null;

  constructor(private readonly h: RestHost) {}

  // A socket opened: REST mode ends and its chat id is forgotten.
  leave(): void {
    this.chatId = null;
  }

  async send(content: string, resendTempId?: string): Promise<boolean> {
    const h = this.h;
    const agentId = h.agentId();
    if (agentId === null || h.destroyed() || isBlank(content)) return false;
    const stop = content.trim().toLowerCase() === "/stop";
    const g = h.sendGeneration();
    const wasBusy = isAgentBusy(h.state());
    if (stop && this.deadline !== null) {
      this.deadline = h.now() + REST_POLL_TIMEOUT_MS;
      this.idleTicks = 0;
    }
    const resent = stop ? undefined : h.copyBeingResent(content, resendTempId);
    const local = stop ? null : h.localMessage({ role: "user", content });
    if (local) h.appendMessage(local);

    let answer: { chat_id?: unknown; stop_status?: unknown };
    try {
      answer = await h.chatSend(agentId, content, this.chatId ?? undefined);
    } catch {
      if (h.destroyed()) return false;
      if (local) this.markUndelivered(local.id);
      h.notify("error", stop ? "Не удалось отправить команду остановки." : "Не удалось отправить сообщение.");
      return false;
    }
    if (h.destroyed()) return false;
    if (text(answer?.chat_id) !== "") this.chatId = text(answer.chat_id);
    if (!h.socketOpen()) h.enterRestMode();

    if (stop) {
      const current = g === h.sendGeneration();
      if (current) h.setStopGeneration(g);
      const status = text(answer?.stop_status);
      if (status === "still_running") {
        if (current && isAgentBusy(h.state())) {
          h.set({ stopInFlight: false });
          h.notify("info", "Сигнал остановки отправлен. Ожидаем завершения операции.");
        }
      } else if (STOP_SETTLED.has(status)) {
        if (current) {
          h.set({ stopInFlight: false });
          h.setStopGeneration(null);
          if (wasBusy) h.clearPendingAsk();
          this.stopPolling();
          this.resetBusy();
          if (status === "cleanup_unconfirmed") h.notify("warning", "Ход прерван. Завершение одной из операций подтвердить не удалось.");
          if (status === "stopped_no_divider") h.notify("warning", "Не удалось сохранить отметку об остановке.");
        }
        void h.fetchAndMerge();
        return true;
      }
    }

    h.dropResent(resent);
    if (stop) {
      if (isAgentBusy(h.state())) {
        h.clearPendingAsk();
        if (this.timer === null && !this.inFlight) this.start();
      }
      return true;
    }
    h.enterAwaiting();
    this.awaitedId = local!.id;
    this.start();
    h.clearPendingAsk();
    return true;
  }

  private markUndelivered(id: number): void {
    const messages = this.h.state().messages;
    if (!messages.some((m) => m.id === id && !m.delivery_failed)) return;
    this.h.set({ messages: messages.map((m) => (m.id === id ? { ...m, delivery_failed: true } : m)) });
  }

  private start(): void {
    this.baseline = maxServerId(this.h.state().messages);
    this.deadline = this.h.now() + REST_POLL_TIMEOUT_MS;
    this.idleTicks = 0;
    this.lastMax = this.baseline;
    if (this.timer === null && !this.inFlight) this.schedule(REST_POLL_INTERVAL_MS);
  }

  private schedule(ms: number): void {
    this.timer = this.h.timers.setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, ms);
  }

  stopPolling(): void {
    this.deadline = null;
    if (this.timer !== null) this.h.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private async tick(): Promise<void> {
    const h = this.h;
    if (h.destroyed() || this.inFlight || this.timer !== null || this.deadline === null) return;
    if (h.now() >= this.deadline) {
      this.stopPolling();
      if (this.awaitedId !== null) this.markUndelivered(this.awaitedId);
      this.resetBusy();
      h.notify("warning", "Ответ не получен за отведённое время — обновите историю позже.");
      return;
    }
    this.inFlight = true;
    try {
      await h.fetchAndMerge();
    } finally {
      this.inFlight = false;
    }
    // Stopped meanwhile (a stop's answer, destroy), or restarted by a new send.
    if (h.destroyed() || this.deadline === null || this.timer !== null) return;
    h.recordActivity();
    const messages = h.state().messages;
    const fresh = messages.filter((m) => isServerMessage(m) && m.id > this.baseline);
    const last = fresh.reduce<ChatMessage | null>((a, m) => (a === null || m.id > a.id ? m : a), null);
    const replied = last !== null && ["assistant", "interrupted", "topic_break"].includes(last.role);
    const awaited = messages.find((m) => m.id === this.awaitedId);
    const waiting = awaited !== undefined && !awaited.delivery_failed;
    const ourStop = last?.role === "interrupted" && h.stopGeneration() !== null && h.stopGeneration() === h.sendGeneration();
    if (replied && (!waiting || ourStop)) {
      this.stopPolling();
      this.resetBusy();
      return;
    }
    const newest = last?.id ?? 0;
    this.idleTicks = newest > this.lastMax ? 0 : this.idleTicks + 1;
    this.lastMax = Math.max(this.lastMax, newest);
    this.schedule(Math.min(REST_POLL_INTERVAL_MS * 2 ** Math.min(this.idleTicks, 2), REST_POLL_MAX_INTERVAL_MS));
  }

  // Ends the busy state of a REST turn, unless the socket shows a live turn running.
  private resetBusy(): void {
    const s = this.h.state();
    const live = s.isThinking || s.streamingText !== "" || s.streamingReasoning !== "" || hasRunningTool(s);
    if (this.h.socketOpen() && s.connected && live) return;
    this.h.finalise(false);
  }
}

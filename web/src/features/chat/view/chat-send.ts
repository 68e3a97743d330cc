// Sending the input: over the socket when it is open; otherwise it asks the store to
// reconnect and tries again after 0.5, 1, 1.5, 2 and 2.5 s, then goes over HTTP. A text that
// could not be sent goes back into the agent's draft and, when the input is still empty, into
// the input, so nothing typed is lost.
import type { NoticeKind } from "../../../lib/notifications";
import type { Attachment } from "../messages/message";
import { REST_ATTACHMENTS } from "./attachments";
import type { ChatPort } from "./port";

export const MAX_ATTEMPTS = 10;

export interface SendDeps {
  store: () => ChatPort | null;
  agent: () => number | null;
  input: () => string;
  // Writes the input (and resets its height); `external` marks a text the view put back.
  setInput: (text: string) => void;
  composing: () => boolean;
  endComposition: () => void;
  attachmentsWaiting: () => number;
  upload: () => Promise<Attachment[] | null>;
  clearAttachments: () => void;
  saveDraft: (agent: number, text: string) => void;
  stick: () => void;
  notify: (kind: NoticeKind, text: string) => void;
  sleep: (ms: number) => Promise<void>;
  // Whether a send is under way: kept where the view reads it.
  sending: { get(): boolean; set(v: boolean): void };
}

type Outcome = "done" | "retry";

export class ChatSend {
  private pendingResend: string | null = null;
  private destroyed = false;

  constructor(private readonly deps: SendDeps) {}

  setPendingResendTempId(id: string | null): void {
    this.pendingResend = id;
  }
  get pendingResendTempId(): string | null {
    return this.pendingResend;
  }
  dropResendCorrelation(): void {
    this.pendingResend = null;
  }
  destroy(): void {
    this.destroyed = true;
  }
  get isSending(): boolean {
    return this.deps.sending.get();
  }

  async sendMessage(): Promise<void> {
    if (this.isSending || this.destroyed) return;
    const d = this.deps;
    const store = d.store();
    const agent = d.agent();
    const text = d.input();
    const resend = this.pendingResend;
    this.pendingResend = null;
    if ((text.trim() === "" && d.attachmentsWaiting() === 0) || !store) {
      this.pendingResend = resend;
      return;
    }
    this.setSending(true);
    try {
      for (let i = 0; ; i++) {
        if (i > MAX_ATTEMPTS) {
          this.restore(text, agent);
          break;
        }
        if ((await this.attempt(i, store, agent, text, resend)) === "done") break;
        await d.sleep(500 * (i + 1));
        if (this.destroyed || d.store() !== store || d.agent() !== agent) {
          this.restore(text, agent);
          break;
        }
        if (d.input() !== text) break;
      }
    } catch (err) {
      console.error("ChatSend: send failed unexpectedly", err);
      d.notify("error", "Не удалось отправить сообщение. Попробуйте ещё раз.");
    } finally {
      this.setSending(false);
    }
  }

  private async attempt(i: number, store: ChatPort, agent: number | null, text: string, resend: string | null): Promise<Outcome> {
    const d = this.deps;
    if (!store.isWsOpen()) {
      if (store.getState().restMode || i >= 5) {
        await this.sendOverHttp(store, agent, text, resend);
        return "done";
      }
      store.connectWS();
      return "retry";
    }
    this.clearInput(agent);
    const waiting = d.attachmentsWaiting();
    let uploaded: Attachment[] | null;
    try {
      uploaded = await d.upload();
    } catch {
      this.restore(text, agent);
      return "done";
    }
    if (waiting > 0 && (!uploaded || uploaded.length === 0)) {
      this.restore(text, agent);
      return "done";
    }
    d.clearAttachments();
    if (store.sendMessage(text.trim(), uploaded ?? [], resend ?? undefined) === true) {
      d.stick();
    } else {
      this.keepResend(resend);
      this.restore(text, agent);
    }
    return "done";
  }

  private async sendOverHttp(store: ChatPort, agent: number | null, text: string, resend: string | null): Promise<void> {
    const d = this.deps;
    if (d.attachmentsWaiting() > 0) {
      d.notify("warning", REST_ATTACHMENTS);
      this.restore(text, agent);
      return;
    }
    this.clearInput(agent);
    if (await store.sendREST(text.trim(), resend ?? undefined)) {
      d.stick();
      return;
    }
    this.keepResend(resend);
    this.restore(text, agent);
    store.setError("Не удалось отправить сообщение: нет соединения с сервером.");
  }

  private clearInput(agent: number | null): void {
    this.deps.setInput("");
    if (agent !== null) this.deps.saveDraft(agent, "");
  }

  private keepResend(resend: string | null): void {
    if (resend && !this.pendingResend) this.pendingResend = resend;
  }

  // Puts an undelivered text back: into the agent's draft, and into the input when the agent
  // is still selected and the user has not typed anything new.
  private restore(text: string, agent: number | null): void {
    const d = this.deps;
    if (agent === null) {
      console.warn("ChatSend: restoring undelivered text without an agent");
      return;
    }
    d.saveDraft(agent, text);
    if (d.agent() === agent && d.input().trim() === "") {
      d.endComposition();
      d.setInput(text);
    }
  }

  private setSending(v: boolean): void {
    this.deps.sending.set(v);
  }
}

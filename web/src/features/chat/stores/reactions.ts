// Reactions by message id. A change shows at once and is sent to the server; when the server
// refuses it, the previous value comes back (unless a later change has replaced it meanwhile).
// History fills it from the messages' own fields, page by page.
import { isServerMessage, type ChatMessage } from "../messages/message";
import { Emitter } from "./emitter";

export type ReactionValue = "like" | "dislike";
export type SendReaction = (agentId: number, msgId: number, reaction: ReactionValue | null) => Promise<unknown>;

export class ReactionsStore extends Emitter {
  private map = new Map<number, ReactionValue>();
  private seq = new Map<number, number>();
  private sending = new Map<number, number>(); // calls under way per message

  constructor(private readonly send: SendReaction) {
    super();
  }

  // Takes the batch's own values (a message without one has none), except for messages with a
  // change under way; entries of messages no longer held (by default: not in the batch) go.
  fill(batch: ChatMessage[], held: ChatMessage[] = batch): void {
    const keep = new Set(held.map((m) => m.id));
    const next = new Map([...this.map].filter(([id]) => keep.has(id)));
    for (const m of batch) {
      if (!isServerMessage(m) || this.sending.has(m.id)) continue;
      if (m.reaction === "like" || m.reaction === "dislike") next.set(m.id, m.reaction);
      else next.delete(m.id);
    }
    this.map = next;
    this.emit();
  }

  get(msgId: number): ReactionValue | null {
    return this.map.get(msgId) ?? null;
  }

  async set(agentId: number, msgId: number, value: ReactionValue | null): Promise<void> {
    const previous = this.get(msgId);
    const mine = (this.seq.get(msgId) ?? 0) + 1;
    this.seq.set(msgId, mine);
    this.put(msgId, value);
    this.sending.set(msgId, (this.sending.get(msgId) ?? 0) + 1);
    try {
      await this.send(agentId, msgId, value);
    } catch (err) {
      if (this.seq.get(msgId) === mine) this.put(msgId, previous);
      throw err;
    } finally {
      const left = (this.sending.get(msgId) ?? 1) - 1;
      if (left > 0) this.sending.set(msgId, left);
      else this.sending.delete(msgId);
    }
  }

  // Choosing the current reaction again clears it.
  toggle(agentId: number, msgId: number, value: ReactionValue): Promise<void> {
    return this.set(agentId, msgId, this.get(msgId) === value ? null : value);
  }

  private put(msgId: number, value: ReactionValue | null): void {
    if (value === null) this.map.delete(msgId);
    else this.map.set(msgId, value);
    this.emit();
  }
}

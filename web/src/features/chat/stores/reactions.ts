// Reactions by message id. A change shows at once and is sent to the server; when the server
// refuses it, the previous value comes back (unless a later change has replaced it meanwhile).
import type { ChatMessage } from "../messages/message";
import { Emitter } from "./emitter";

export type ReactionValue = "like" | "dislike";
export type SendReaction = (agentId: number, msgId: number, reaction: ReactionValue | null) => Promise<unknown>;

export class ReactionsStore extends Emitter {
  private map = new Map<number, ReactionValue>();
  private seq = new Map<number, number>();

  constructor(private readonly send: SendReaction) {
    super();
  }

  fill(batch: ChatMessage[]): void {
    this.map = new Map();
    for (const m of batch) if (m.reaction === "like" || m.reaction === "dislike") this.map.set(m.id, m.reaction);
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
    try {
      await this.send(agentId, msgId, value);
    } catch (err) {
      if (this.seq.get(msgId) === mine) this.put(msgId, previous);
      throw err;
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

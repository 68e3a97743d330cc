// Favourites by message id, and the last change (for lists that show favourites elsewhere).
// A toggle flips at once; the server's answer gives the final value; a refusal brings the
// previous value back (unless a later toggle has replaced it meanwhile). History fills it from
// the messages' own fields, page by page.
import { isServerMessage, type ChatMessage } from "../messages/message";
import { Emitter } from "./emitter";

export interface FavoriteChange {
  msgId: number;
  agentId: number;
  favorited: boolean;
}
export type SendFavorite = (agentId: number, msgId: number) => Promise<{ status?: unknown }>;

export class FavoritesStore extends Emitter {
  private map = new Map<number, boolean>();
  private seq = new Map<number, number>();
  private sending = new Map<number, number>(); // toggles under way per message
  lastChange: FavoriteChange | null = null;

  constructor(private readonly send: SendFavorite) {
    super();
  }

  // As for reactions: the batch's own values, except where a toggle is under way; entries of
  // messages no longer held (by default: not in the batch) go.
  fill(batch: ChatMessage[], held: ChatMessage[] = batch): void {
    const keep = new Set(held.map((m) => m.id));
    const next = new Map([...this.map].filter(([id]) => keep.has(id)));
    for (const m of batch) {
      if (!isServerMessage(m) || this.sending.has(m.id)) continue;
      if (m.favorite === true) next.set(m.id, true);
      else next.delete(m.id);
    }
    this.map = next;
    this.emit();
  }

  get(msgId: number): boolean {
    return this.map.get(msgId) ?? false;
  }

  async toggle(agentId: number, msgId: number): Promise<boolean> {
    const previous = this.get(msgId);
    const mine = (this.seq.get(msgId) ?? 0) + 1;
    this.seq.set(msgId, mine);
    this.put(msgId, !previous);
    this.sending.set(msgId, (this.sending.get(msgId) ?? 0) + 1);
    try {
      const answer = await this.send(agentId, msgId);
      const favorited = answer?.status === "favorited";
      if (this.seq.get(msgId) === mine) {
        this.put(msgId, favorited);
        this.lastChange = { msgId, agentId, favorited };
        this.emit();
      }
      return favorited;
    } catch (err) {
      if (this.seq.get(msgId) === mine) this.put(msgId, previous);
      throw err;
    } finally {
      const left = (this.sending.get(msgId) ?? 1) - 1;
      if (left > 0) this.sending.set(msgId, left);
      else this.sending.delete(msgId);
    }
  }

  private put(msgId: number, value: boolean): void {
    if (value) this.map.set(msgId, true);
    else this.map.delete(msgId);
    this.emit();
  }
}

// Favourites by message id, and the last change (for lists that show favourites elsewhere).
// A toggle flips at once; the server's answer gives the final value; a refusal brings the
// previous value back (unless a later toggle has replaced it meanwhile).
import type { ChatMessage } from "../messages/message";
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
  lastChange: FavoriteChange | null = null;

  constructor(private readonly send: SendFavorite) {
    super();
  }

  fill(batch: ChatMessage[]): void {
    this.map = new Map();
    for (const m of batch) if (m.favorite) this.map.set(m.id, true);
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
    }
  }

  private put(msgId: number, value: boolean): void {
    if (value) this.map.set(msgId, true);
    else this.map.delete(msgId);
    this.emit();
  }
}

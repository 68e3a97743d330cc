// Drafts of the input, one per agent under the connection's scope, with an index of their save
// times so that drafts older than 30 days can be removed. Storage failures are ignored: a read
// counts as empty, a write is dropped.
export const DRAFT_MAX_CHARS = 50_000;
export const DRAFT_MAX_AGE_MS = 30 * 24 * 3600 * 1000;
export const DRAFT_SAVE_DELAY_MS = 300;

export type StorageSource = () => Storage | undefined;

export const browserStorage: StorageSource = () => (typeof localStorage === "undefined" ? undefined : localStorage);

export class Drafts {
  private readonly prefix: string;
  constructor(
    private readonly storage: StorageSource,
    scope: string,
    private readonly now: () => number = Date.now,
  ) {
    this.prefix = scope ? `qm_${scope}_` : "";
  }

  key(agent: number | null): string {
    return `${this.prefix}quillmere_chat_draft_${agent ?? "none"}`;
  }
  get selectedAgentKey(): string {
    return `${this.prefix}quillmere_selected_agent`;
  }
  private get indexKey(): string {
    return `${this.prefix}quillmere_chat_drafts_index`;
  }

  load(agent: number): string {
    try {
      const parsed: unknown = JSON.parse(this.storage()?.getItem(this.key(agent)) ?? "null");
      const text = parsed && typeof parsed === "object" ? (parsed as { text?: unknown }).text : undefined;
      return typeof text === "string" ? text : "";
    } catch {
      return "";
    }
  }

  save(agent: number | null, text: string): void {
    if (agent === null) return;
    const key = this.key(agent);
    const index = this.readIndex();
    try {
      if (text.trim() === "") {
        this.storage()?.removeItem(key);
        delete index[key];
      } else {
        const ts = this.now();
        this.storage()?.setItem(key, JSON.stringify({ text: text.slice(0, DRAFT_MAX_CHARS), ts }));
        index[key] = ts;
      }
      this.storage()?.setItem(this.indexKey, JSON.stringify(index));
    } catch {
      // a full or blocked storage loses only the draft
    }
  }

  // Removes every draft whose index entry is older than 30 days, with its entry.
  purge(): void {
    const index = this.readIndex();
    const limit = this.now() - DRAFT_MAX_AGE_MS;
    let changed = false;
    for (const [key, ts] of Object.entries(index)) {
      if (typeof ts === "number" && ts >= limit) continue;
      try {
        this.storage()?.removeItem(key);
      } catch {
        // ignored
      }
      delete index[key];
      changed = true;
    }
    if (!changed) return;
    try {
      this.storage()?.setItem(this.indexKey, JSON.stringify(index));
    } catch {
      // ignored
    }
  }

  storedAgent(): number | null {
    try {
      const v = Number(this.storage()?.getItem(this.selectedAgentKey) ?? "");
      return Number.isSafeInteger(v) && v > 0 ? v : null;
    } catch {
      return null;
    }
  }

  storeAgent(agent: number): void {
    try {
      this.storage()?.setItem(this.selectedAgentKey, String(agent));
    } catch {
      // ignored
    }
  }

  private readIndex(): Record<string, unknown> {
    try {
      const parsed: unknown = JSON.parse(this.storage()?.getItem(this.indexKey) ?? "{}");
      return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
    } catch {
      return {};
    }
  }
}

export interface TrackerDeps {
  drafts: Drafts;
  agent: () => number | null;
  input: () => string;
  composing: () => boolean;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (t: unknown) => void;
}

// Saves the input as the selected agent's draft 300 ms after the last change, never during an
// input-method composition, and not at all while the input still holds the draft it was
// filled with.
export class DraftTracker {
  private timer: unknown = null;
  private restored: { agent: number; text: string } | null = null;
  private destroyed = false;

  constructor(private readonly deps: TrackerDeps) {}

  get pending(): boolean {
    return this.timer !== null;
  }

  restoredWith(agent: number, text: string): void {
    this.restored = { agent, text };
  }

  cancel(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
  }

  track(): void {
    if (this.destroyed) return;
    const agent = this.deps.agent();
    if (this.deps.composing()) return this.cancel();
    if (agent === null) {
      this.cancel();
      this.restored = null;
      return;
    }
    const input = this.deps.input();
    if (this.restored && this.restored.agent === agent && this.restored.text === input) return this.cancel();
    this.restored = null;
    this.cancel();
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      if (!this.deps.composing() && this.deps.agent() === agent) this.deps.drafts.save(agent, this.deps.input());
    }, DRAFT_SAVE_DELAY_MS);
  }

  // The view wrote the input itself.
  external(): void {
    const agent = this.deps.agent();
    if (agent === null) return;
    const input = this.deps.input();
    if (!this.deps.composing()) {
      this.cancel();
      this.deps.drafts.save(agent, input);
    }
    this.restored = { agent, text: input };
  }

  // Saves at once when a save is pending and no composition runs.
  flush(): boolean {
    if (this.timer === null || this.deps.composing()) return false;
    this.cancel();
    this.deps.drafts.save(this.deps.agent(), this.deps.input());
    return true;
  }

  forgetRestored(): void {
    this.restored = null;
  }

  destroy(): void {
    this.flush();
    this.cancel();
    this.destroyed = true;
  }
}

// Fetches the connected user's display name from the profile, keyed by
// "{server_url}#{user_id}". A failed read is retried by the status poll 30 seconds later;
// answers that belong to an older request, another key or a session that has gone are dropped.
import type { SessionState } from "../lib/bridge/types";

export const RETRY_MS = 30_000;

export interface DisplayNameDeps {
  session: () => SessionState | null;
  load: () => Promise<{ display_name?: unknown }>;
  now: () => number;
  onChange: () => void;
}

const keyOf = (s: SessionState | null): string | null =>
  s && s.state === "connected" ? `${s.server_url}#${s.user_id}` : null;

export class DisplayNameFetcher {
  name = "";
  private nameKey: string | null = null;
  private lastAsked: string | null = null;
  private counter = 0;
  private notBefore = 0;

  constructor(private readonly deps: DisplayNameDeps) {}

  fetchIfDue(): void {
    const key = keyOf(this.deps.session());
    if (key === null) return;
    if (key !== this.lastAsked && this.deps.now() >= this.notBefore) {
      this.lastAsked = key;
      this.fetch();
    }
  }

  fetch(): void {
    const key = keyOf(this.deps.session());
    if (key === null) return;
    if (key !== this.nameKey) {
      this.nameKey = key;
      this.setName("");
    }
    const n = ++this.counter;
    this.deps.load().then(
      (profile) => {
        if (n !== this.counter || this.nameKey !== key || keyOf(this.deps.session()) !== key) return;
        this.setName(typeof profile?.display_name === "string" ? profile.display_name : "");
      },
      () => {
        if (n !== this.counter || this.nameKey !== key) return;
        this.lastAsked = null;
        this.notBefore = this.deps.now() + RETRY_MS;
      },
    );
  }

  reload(): void {
    this.lastAsked = null;
    this.notBefore = 0;
    this.fetch();
  }

  reset(): void {
    this.nameKey = null;
    this.lastAsked = null;
    this.counter++;
    this.notBefore = 0;
    this.setName("");
  }

  private setName(name: string): void {
    if (name === this.name) return;
    this.name = name;
    this.deps.onChange();
  }
}

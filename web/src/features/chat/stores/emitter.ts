// A change signal for the page-wide stores that keep their data in maps: a counter raised on
// every change (read with React's useSyncExternalStore).
import { SmallStore } from "../../../lib/small-store";

export class Emitter {
  private readonly signal = new SmallStore({ version: 0 });

  subscribe = (fn: () => void): (() => void) => this.signal.subscribe(fn);

  get version(): number {
    return this.signal.getState().version;
  }

  emit(): void {
    this.signal.set({ version: this.version + 1 });
  }
}

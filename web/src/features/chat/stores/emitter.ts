// A tiny change signal for the page-wide stores (read with React's useSyncExternalStore).
export class Emitter {
  private listeners = new Set<() => void>();
  version = 0;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  emit(): void {
    this.version++;
    for (const fn of this.listeners) fn();
  }
}

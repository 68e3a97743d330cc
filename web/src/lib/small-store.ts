// A small state holder read through React's useSyncExternalStore with a selector, so that a
// component re-renders only when the part it reads changes.
import { useCallback, useSyncExternalStore } from "react";

export class SmallStore<T extends object> {
  private listeners = new Set<() => void>();
  constructor(private state: T) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): T => this.state;

  set(patch: Partial<T>): void {
    const keys = Object.keys(patch) as (keyof T)[];
    if (!keys.some((k) => patch[k] !== this.state[k])) return;
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }
}

interface Subscribable<T> {
  subscribe(fn: () => void): () => void;
  getState(): T;
}

export function useSelect<T, R>(store: Subscribable<T>, select: (s: T) => R): R {
  const subscribe = useCallback((fn: () => void) => store.subscribe(fn), [store]);
  return useSyncExternalStore(subscribe, () => select(store.getState()));
}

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
    this.replace({ ...this.state, ...patch });
  }

  // Puts a whole next state in place, for a holder that works it out itself.
  replace(next: T): void {
    this.state = next;
    for (const fn of this.listeners) fn();
  }
}

export interface Subscribable<T> {
  subscribe(fn: () => void): () => void;
  getState(): T;
}

export function useSelect<T, R>(store: Subscribable<T>, select: (s: T) => R): R {
  const subscribe = useCallback((fn: () => void) => store.subscribe(fn), [store]);
  return useSyncExternalStore(subscribe, () => select(store.getState()));
}

// A part of a store as a store of its own: its listeners hear only of changes of that part (the
// source is listened to once, while anyone listens here). Many readers of a rarely changing part
// of a busy store are then not all asked again on every change of the store.
export function derived<T, R>(source: Subscribable<T>, select: (s: T) => R): Subscribable<R> {
  const listeners = new Set<() => void>();
  let value = select(source.getState());
  let stop: (() => void) | null = null;
  const changed = () => {
    const next = select(source.getState());
    if (Object.is(next, value)) return;
    value = next;
    for (const fn of [...listeners]) fn();
  };
  return {
    getState: () => (stop ? value : select(source.getState())),
    subscribe(fn) {
      listeners.add(fn);
      if (!stop) {
        value = select(source.getState());
        stop = source.subscribe(changed);
      }
      return () => {
        listeners.delete(fn);
        if (listeners.size === 0 && stop) {
          stop();
          stop = null;
        }
      };
    },
  };
}

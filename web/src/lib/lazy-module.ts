// A part of the page built as a chunk of its own (a dynamic import): loaded once, when it is
// first wanted, and from then on at hand at once, so that whatever draws it later draws it in
// the same render, without a round of Suspense. Until it is there, the drawing shows its
// placeholder. A load that failed is forgotten, so that the next wish tries again.
import { useEffect, useSyncExternalStore, type ReactNode } from "react";

export class LazyModule<M> {
  private module: M | null = null;
  private pending: Promise<M> | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly importer: () => Promise<M>) {}

  // The module once it has loaded, else null.
  get current(): M | null {
    return this.module;
  }

  load(): Promise<M> {
    if (this.module) return Promise.resolve(this.module);
    if (!this.pending) {
      this.pending = this.importer().then(
        (m) => {
          this.module = m;
          this.pending = null;
          for (const fn of this.listeners) fn();
          return m;
        },
        (err: unknown) => {
          this.pending = null;
          throw err;
        },
      );
    }
    return this.pending;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
}

// The module for a component: null until it has loaded; asking for it starts the load.
export function useLazyModule<M>(lazy: LazyModule<M>): M | null {
  const module = useSyncExternalStore(lazy.subscribe, () => lazy.current);
  useEffect(() => {
    if (module) return;
    lazy.load().catch((err: unknown) => console.error("a part of the page did not load:", err));
  }, [lazy, module]);
  return module;
}

// Draws `children` with the module once it has loaded, `fallback` until then.
export function Loaded<M>({ module, fallback = null, children }: { module: LazyModule<M>; fallback?: ReactNode; children: (m: M) => ReactNode }) {
  const m = useLazyModule(module);
  return m ? children(m) : fallback;
}

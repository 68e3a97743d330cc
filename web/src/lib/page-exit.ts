// Work that must be finished before the page goes away (drafts written to local storage): run
// when the page is hidden (the window closed to the tray, the screen locked), when it is
// unloaded, and by the page itself before it asks the application to quit. Handlers are
// synchronous; one that throws does not stop the others.
export interface ExitEvents {
  addEventListener(type: string, fn: () => void): void;
}

export class PageExit {
  private readonly handlers = new Set<() => void>();

  constructor(win: ExitEvents | null, doc: (ExitEvents & { readonly visibilityState: string }) | null) {
    win?.addEventListener("pagehide", () => this.run());
    doc?.addEventListener("visibilitychange", () => {
      if (doc.visibilityState === "hidden") this.run();
    });
  }

  on(fn: () => void): () => void {
    this.handlers.add(fn);
    return () => void this.handlers.delete(fn);
  }

  run(): void {
    for (const fn of [...this.handlers]) {
      try {
        fn();
      } catch (err) {
        console.warn("page exit handler failed", err);
      }
    }
  }
}

export const pageExit = new PageExit(typeof window !== "undefined" ? window : null, typeof document !== "undefined" ? document : null);

// Keeps the timeline at its bottom while the user is there, asks for older history near the
// top, and holds the view still while an older page is put in front.
export const STICK_PX = 120;
export const LOAD_MORE_PX = 100;
export const PROGRAM_SCROLL_MS = 120;
export const PAGE_OVERLAP_PX = 40;
export const LINE_PX = 40;

export interface ScrollBox {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
}

export interface ScrollDeps {
  now: () => number;
  nextFrame: (fn: () => void) => unknown;
  canLoadMore: () => boolean;
  loadMore: () => void;
}

export class ScrollController {
  sticking = true;
  onStickChange: ((sticking: boolean) => void) | null = null; // the jump button's view
  private box: ScrollBox | null = null;
  private programmaticUntil = 0;
  private frameQueued = false;
  private heightBeforePrepend: number | null = null;

  constructor(private readonly deps: ScrollDeps) {}

  attach(box: ScrollBox | null): void {
    this.box = box;
  }

  // A scroll event. Sticking is judged on the user's scrolls only (not on the echo of our own);
  // older history is asked for by the position alone, so that a user's scroll to the top that
  // lands while our own scroll settles is not lost. Such a scroll also ends sticking: the top
  // of a list taller than the view is never where our own scroll to the bottom lands, and
  // sticking on would pull the view down again as soon as the older page is drawn.
  onScroll(): void {
    const box = this.box;
    if (!box) return;
    const distance = box.scrollHeight - box.scrollTop - box.clientHeight;
    const atTop = box.scrollTop <= LOAD_MORE_PX;
    if (this.deps.now() >= this.programmaticUntil || (atTop && distance > STICK_PX)) {
      this.setSticking(distance <= STICK_PX);
    }
    if (atTop && this.deps.canLoadMore()) this.deps.loadMore();
  }

  // Content or size changed: while sticking, go to the bottom at the next frame (once a frame).
  contentChanged(): void {
    if (!this.sticking || this.frameQueued) return;
    this.frameQueued = true;
    this.deps.nextFrame(() => {
      this.frameQueued = false;
      if (this.sticking) this.toBottom();
    });
  }

  stickToBottom(): void {
    this.setSticking(true);
    this.contentChanged();
  }

  // PageUp / PageDown from outside the timeline (the input): a page of the view less a few
  // lines, as the user's own scroll (the scroll event judges sticking and older history).
  page(direction: 1 | -1): void {
    const box = this.box;
    if (!box) return;
    const step = Math.max(box.clientHeight - PAGE_OVERLAP_PX, box.clientHeight / 2);
    this.userScrollTo(box.scrollTop + direction * step);
  }

  // The history's keys while it has the focus itself: the arrows a line, PageUp and PageDown a
  // page, Home the top (older history is asked for from there), End the bottom; each as the
  // user's own scroll, without the browser's animation. True when the key was one of these.
  key(key: string): boolean {
    const box = this.box;
    if (!box) return false;
    switch (key) {
      case "ArrowUp":
      case "ArrowDown":
        this.userScrollTo(box.scrollTop + (key === "ArrowDown" ? LINE_PX : -LINE_PX));
        return true;
      case "PageUp":
      case "PageDown":
        this.page(key === "PageDown" ? 1 : -1);
        return true;
      case "Home":
        this.userScrollTo(0);
        return true;
      case "End":
        this.userScrollTo(box.scrollHeight);
        return true;
      default:
        return false;
    }
  }

  private userScrollTo(top: number): void {
    const box = this.box;
    if (box) box.scrollTop = Math.max(0, Math.min(box.scrollHeight - box.clientHeight, top));
  }

  toBottom(): void {
    const box = this.box;
    if (!box) return;
    this.programmaticUntil = this.deps.now() + PROGRAM_SCROLL_MS;
    box.scrollTop = box.scrollHeight;
    this.setSticking(true);
  }

  // Around putting an older page in front: remember the height, and once it is drawn move the
  // position by the growth, so that what the user looks at stays where it was.
  beforePrepend(): void {
    this.heightBeforePrepend = this.box?.scrollHeight ?? null;
  }

  afterRender(): void {
    const box = this.box;
    if (!box || this.heightBeforePrepend === null) return;
    const growth = box.scrollHeight - this.heightBeforePrepend;
    this.heightBeforePrepend = null;
    if (growth > 0) {
      this.programmaticUntil = this.deps.now() + PROGRAM_SCROLL_MS;
      box.scrollTop += growth;
    }
  }

  private setSticking(v: boolean): void {
    if (v === this.sticking) return;
    this.sticking = v;
    this.onStickChange?.(v);
  }
}

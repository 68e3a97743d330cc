// The page's notification list: at most three visible, oldest first; the others wait and move
// up as earlier ones go. A notification's timer starts when it becomes visible, so none
// expires unseen; a timeout of 0 keeps it until it is closed.
import { SmallStore } from "./small-store";

export type NoticeKind = "success" | "error" | "info" | "warning";

export interface Notice {
  id: number;
  kind: NoticeKind;
  message: string;
  timeout: number;
}

export const MAX_VISIBLE = 3;
export const DEFAULT_TIMEOUT: Record<NoticeKind, number> = { success: 3000, info: 3000, error: 5000, warning: 5000 };

export class NotificationList {
  private items: Notice[] = [];
  private timers = new Map<number, ReturnType<typeof setTimeout>>();
  private nextId = 0;
  private readonly shown = new SmallStore<{ visible: Notice[] }>({ visible: [] });

  subscribe = (fn: () => void): (() => void) => this.shown.subscribe(fn);

  visible = (): Notice[] => this.shown.getState().visible;
  waiting = (): number => Math.max(0, this.items.length - MAX_VISIBLE);

  notify(kind: NoticeKind, message: string, timeout = DEFAULT_TIMEOUT[kind]): number {
    const id = this.nextId++;
    this.items.push({ id, kind, message, timeout });
    this.changed();
    return id;
  }

  dismiss = (id: number): void => {
    const timer = this.timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(id);
    const before = this.items.length;
    this.items = this.items.filter((n) => n.id !== id);
    if (this.items.length !== before) this.changed();
  };

  clear(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
    this.items = [];
    this.changed();
  }

  private changed(): void {
    const visible = this.items.slice(0, MAX_VISIBLE);
    for (const n of visible) {
      if (n.timeout > 0 && !this.timers.has(n.id)) {
        this.timers.set(n.id, setTimeout(() => this.dismiss(n.id), n.timeout));
      }
    }
    this.shown.replace({ visible });
  }
}

export const notifications = new NotificationList();

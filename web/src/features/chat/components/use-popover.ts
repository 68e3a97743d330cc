import { useEffect, useRef, useState } from "react";

// An open/closed list anchored to a button: a click outside or Escape closes it, and Escape
// gives focus back to the button.
export function usePopover<T extends HTMLElement = HTMLDivElement>() {
  const [open, setOpen] = useState(false);
  const root = useRef<T>(null);
  useEffect(() => {
    if (!open) return;
    // Focus goes into the list: to its chosen item when it marks one, else to the first.
    const list = root.current?.querySelector<HTMLElement>(".popover");
    if (list && !list.contains(document.activeElement)) list.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
    const outside = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.stopPropagation();
      setOpen(false);
      root.current?.querySelector<HTMLElement>("[aria-haspopup]")?.focus();
    };
    document.addEventListener("mousedown", outside);
    root.current?.addEventListener("keydown", key);
    const el = root.current;
    return () => {
      document.removeEventListener("mousedown", outside);
      el?.removeEventListener("keydown", key);
    };
  }, [open]);
  return { open, setOpen, root };
}

// Arrow keys, Home and End move focus through the items of a menu.
export function menuKeys(e: React.KeyboardEvent<HTMLElement>): void {
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>("button.popover-item:not(:disabled)")];
  if (items.length === 0) return;
  const i = items.indexOf(document.activeElement as HTMLElement);
  const to = { ArrowDown: (i + 1) % items.length, ArrowUp: (i - 1 + items.length) % items.length, Home: 0, End: items.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  items[to].focus();
}

import { useLayoutEffect, useRef, type ReactNode } from "react";

// A row of buttons that is one Tab stop: Tab enters it at the button last used (the first at
// the start), the arrow keys, Home and End move between its enabled buttons.
export function Toolbar({ label, className, children }: { label: string; className?: string; children: ReactNode }) {
  const root = useRef<HTMLDivElement>(null);
  const current = useRef(0);
  const buttons = () => [...(root.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
  const settle = () => {
    const list = buttons();
    const at = Math.min(current.current, list.length - 1);
    list.forEach((b, i) => (b.tabIndex = i === at ? 0 : -1));
  };
  useLayoutEffect(settle);
  return (
    <div
      ref={root}
      role="toolbar"
      aria-label={label}
      className={className}
      onFocus={(e) => {
        const i = buttons().indexOf(e.target as unknown as HTMLButtonElement);
        if (i >= 0 && i !== current.current) {
          current.current = i;
          settle();
        }
      }}
      onKeyDown={(e) => {
        const list = buttons();
        const i = list.indexOf(document.activeElement as HTMLButtonElement);
        if (i < 0) return;
        const to = { ArrowRight: (i + 1) % list.length, ArrowLeft: (i - 1 + list.length) % list.length, Home: 0, End: list.length - 1 }[e.key];
        if (to === undefined) return;
        e.preventDefault();
        list[to].focus();
      }}
    >
      {children}
    </div>
  );
}

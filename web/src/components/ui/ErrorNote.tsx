import { useEffect, useRef, type ReactNode } from "react";

interface Props {
  // Scrolls the box into view again whenever it changes.
  message: string;
  className?: string;
  children?: ReactNode;
}

// Scrolls the nearest vertically scrolling ancestor just enough to show the element. Only
// vertically: scrollIntoView would also shift containers sideways (a panel sliding in).
function revealVertically(el: HTMLElement): void {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (!/(auto|scroll)/.test(overflow) || p.scrollHeight <= p.clientHeight) continue;
    const r = el.getBoundingClientRect();
    const box = p.getBoundingClientRect();
    if (r.top < box.top) p.scrollTop -= box.top - r.top;
    else if (r.bottom > box.bottom) p.scrollTop += Math.min(r.bottom - box.bottom, r.top - box.top);
    return;
  }
}

// An error shown beside the control whose action failed: a red box that scrolls itself into
// view when it appears or its message changes, so a failure is never out of sight.
export function ErrorNote({ message, className = "", children }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (ref.current) revealVertically(ref.current);
  }, [message]);
  return (
    <div ref={ref} className={`error-box ${className}`.trim()} role="alert">
      {children ?? message}
    </div>
  );
}

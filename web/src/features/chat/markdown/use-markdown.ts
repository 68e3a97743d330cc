// The HTML of a text that may keep changing (a streamed reply): recomputed at most once per
// 100 ms; within that time the previous HTML is reused, and a trailing recompute makes sure
// the last change is drawn even when no further change comes.
import { useEffect, useReducer, useRef } from "react";
import { renderMarkdown } from "./render";

export const RERENDER_MS = 100;

interface Cache {
  text: string;
  streaming: boolean;
  html: string;
  at: number;
}

export function useMarkdown(text: string, streaming: boolean): string {
  const cache = useRef<Cache | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const now = performance.now();
  const c = cache.current;
  let stale = false;
  if (!c || c.streaming !== streaming || (c.text !== text && now - c.at >= RERENDER_MS)) {
    cache.current = { text, streaming, html: renderMarkdown(text, streaming), at: now };
  } else if (c.text !== text) {
    stale = true;
  }
  const due = stale ? RERENDER_MS - (now - cache.current!.at) : -1;
  useEffect(() => {
    if (due < 0) return;
    const t = setTimeout(redraw, due);
    return () => clearTimeout(t);
  }, [due, text]);
  return cache.current!.html;
}

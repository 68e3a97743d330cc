// The HTML of a text that may keep changing (a streamed reply): recomputed at most once per
// 100 ms; within that time the previous HTML is reused, and a trailing recompute makes sure
// the last change is drawn even when no further change comes.
import { useEffect, useReducer, useRef } from "react";
import { renderMarkdown, renderMarkdownBlocks, renderMarkdownFirst, type FirstRender } from "./render";

export const RERENDER_MS = 100;

interface Cache<R> {
  text: string;
  streaming: boolean;
  result: R;
  at: number;
}

function useThrottled<R>(text: string, streaming: boolean, render: (text: string) => R): R {
  const cache = useRef<Cache<R> | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const now = performance.now();
  const c = cache.current;
  let stale = false;
  if (!c || c.streaming !== streaming || (c.text !== text && now - c.at >= RERENDER_MS)) {
    cache.current = { text, streaming, result: render(text), at: now };
  } else if (c.text !== text) {
    stale = true;
  }
  const due = stale ? RERENDER_MS - (now - cache.current!.at) : -1;
  useEffect(() => {
    if (due < 0) return;
    const t = setTimeout(redraw, due);
    return () => clearTimeout(t);
  }, [due, text]);
  return cache.current!.result;
}

export function useMarkdown(text: string, streaming: boolean): string {
  return useThrottled(text, streaming, (t) => renderMarkdown(t, streaming));
}

// A finished text drawn at once with its code escaped, and whether that is its final HTML
// (renderMarkdownFirst), with the text it is the HTML of; the code is highlighted later
// (highlightLater).
export function useFirstMarkdown(text: string): FirstRender & { text: string } {
  return useThrottled(text, false, (t) => ({ ...renderMarkdownFirst(t), text: t }));
}

// A streamed text as HTML blocks (see renderMarkdownBlocks): only the blocks that changed get
// new HTML, so only they are replaced on the page.
export function useStreamedMarkdown(text: string): string[] {
  const reuse = useRef(new Map<string, string>());
  return useThrottled(text, true, (t) => renderMarkdownBlocks(t, reuse.current) ?? [renderMarkdown(t, true)]);
}

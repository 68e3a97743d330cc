// Markdown as the page's views use it: the renderer, the sanitizer and the highlighter are a
// chunk of their own, loaded when the first Markdown is drawn (or earlier, through
// `markdownModule.load()`, by a view that will soon draw some). Until the chunk is there the
// text shows as it is, in the same box.
import { memo } from "react";
import { LazyModule, useLazyModule } from "../../lib/lazy-module";

export const markdownModule = new LazyModule(() => import("./Markdown"));

export const Markdown = memo(function Markdown({ text, streaming = false, className = "" }: { text: string; streaming?: boolean; className?: string }) {
  const m = useLazyModule(markdownModule);
  if (m) return <m.Markdown text={text} streaming={streaming} className={className} />;
  return <div className={`md md-pending ${className}`}>{text}</div>;
});

import { memo, type MouseEvent } from "react";
import { copyText } from "../../../lib/clipboard";
import { COPY_LABEL } from "../markdown/render";
import { useMarkdown } from "../markdown/use-markdown";

const COPIED_MS = 1500;

// Clicks inside rendered Markdown: the copy buttons of code blocks, and links. A link to an
// outside address opens in a new window (the host hands it to the browser); any other link
// would navigate the application away from itself, so it is kept from doing so.
function onClick(e: MouseEvent<HTMLDivElement>) {
  const target = e.target as HTMLElement;
  const copy = target.closest<HTMLButtonElement>("button.md-copy");
  if (copy) {
    const code = copy.closest(".md-code")?.querySelector("pre")?.textContent ?? "";
    void copyText(code).then((ok) => {
      if (!ok) return;
      copy.textContent = "✓";
      setTimeout(() => (copy.textContent = COPY_LABEL), COPIED_MS);
    });
    return;
  }
  const link = target.closest<HTMLAnchorElement>("a[href]");
  if (link && link.target !== "_blank") e.preventDefault();
}

export const Markdown = memo(function Markdown({ text, streaming = false, className = "" }: { text: string; streaming?: boolean; className?: string }) {
  const html = useMarkdown(text, streaming);
  return <div className={`md ${className}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
});

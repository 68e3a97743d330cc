import { memo, type MouseEvent } from "react";
import { readBlob } from "../../lib/api/client";
import { copyText } from "../../lib/clipboard";
import { notifications } from "../../lib/notifications";
import { COPY_LABEL } from "./decorate";
import { highlightCode } from "./highlight";
import { useMarkdown, useStreamedMarkdown } from "./use-markdown";
import "./markdown.css";

const COPIED_MS = 1500;

// The whole text of a code block, also of a folded one.
function codeText(block: Element | null): string {
  const rest = block?.querySelector<HTMLTemplateElement>("template.md-code-rest");
  return (block?.querySelector("pre")?.textContent ?? "") + (rest?.content.textContent ?? "");
}

// A folded block unfolded: the whole code, highlighted under the same limits as before.
function unfold(more: HTMLElement): void {
  const block = more.closest(".md-code");
  const code = block?.querySelector("pre > code");
  if (!block || !code) return;
  const text = codeText(block);
  const lang = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1] ?? "";
  code.innerHTML = highlightCode(text, lang, block.closest(".md-blocks") !== null);
  block.querySelector("template.md-code-rest")?.remove();
  more.remove();
}

// A held-back remote image, loaded on the user's request without telling its server where from.
function showImage(held: HTMLElement): void {
  const img = document.createElement("img");
  img.referrerPolicy = "no-referrer";
  img.alt = held.dataset.alt ?? "";
  img.src = held.dataset.src ?? "";
  held.replaceWith(img);
}

// Clicks inside rendered Markdown: the copy buttons and folds of code blocks, held-back images,
// and links. A link to an outside address opens in a new window (the host hands it to the
// browser); a download link to the server's API is fetched through the host; any other link
// would navigate the application away from itself, so it is kept from doing so.
function onClick(e: MouseEvent<HTMLDivElement>) {
  const target = e.target as HTMLElement;
  const more = target.closest<HTMLButtonElement>("button.md-code-more");
  if (more) return unfold(more);
  const held = target.closest<HTMLElement>(".md-image-held");
  if (held && target.closest("button.md-image-show")) return showImage(held);
  const copy = target.closest<HTMLButtonElement>("button.md-copy");
  if (copy) {
    const code = codeText(copy.closest(".md-code"));
    void copyText(code).then((ok) => {
      if (!ok) return;
      copy.textContent = "✓";
      setTimeout(() => (copy.textContent = COPY_LABEL), COPIED_MS);
    });
    return;
  }
  const link = target.closest<HTMLAnchorElement>("a[href]");
  if (!link || link.target === "_blank") return;
  e.preventDefault();
  const href = link.getAttribute("href") ?? "";
  if (link.classList.contains("md-download") && href.startsWith("/api/")) {
    void download(href, link.querySelector(".md-download-name")?.textContent ?? "file");
  }
}

// A server file named by a download link: read through the host (the page has no token of
// its own) and saved under the link's name.
async function download(path: string, name: string) {
  try {
    const url = URL.createObjectURL(await readBlob(path));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  } catch (err) {
    notifications.notify("error", err instanceof Error && err.message ? err.message : "Ошибка загрузки файла");
  }
}

function FinalMarkdown({ text, className }: { text: string; className: string }) {
  const html = useMarkdown(text, false);
  return <div className={`md ${className}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

// A text still being streamed: one element per Markdown block, so that an update replaces only
// the blocks that changed (the wrappers take no box of their own).
function StreamedMarkdown({ text, className }: { text: string; className: string }) {
  const blocks = useStreamedMarkdown(text);
  return (
    <div className={`md md-blocks ${className}`} onClick={onClick}>
      {blocks.map((html, i) => (html === "" ? null : <div key={i} className="md-block" dangerouslySetInnerHTML={{ __html: html }} />))}
    </div>
  );
}

export const Markdown = memo(function Markdown({ text, streaming = false, className = "" }: { text: string; streaming?: boolean; className?: string }) {
  return streaming ? <StreamedMarkdown text={text} className={className} /> : <FinalMarkdown text={text} className={className} />;
});

import { memo, useEffect, useRef, useState, type MouseEvent } from "react";
import { readBlob } from "../../lib/api/client";
import { copyText } from "../../lib/clipboard";
import { notifications } from "../../lib/notifications";
import { COPY_LABEL } from "./decorate";
import { AUTO_DETECT_LIMIT, NAMED_LIMIT, highlightCode } from "./highlight";
import { highlightLater, later } from "./later";
import { rememberRendered } from "./render";
import { useFirstMarkdown, useStreamedMarkdown } from "./use-markdown";
import "./markdown.css";

const COPIED_MS = 1500;

// The whole text of a code block, also of a folded one.
function codeText(block: Element | null): string {
  const rest = block?.querySelector<HTMLTemplateElement>("template.md-code-rest");
  return (block?.querySelector("pre")?.textContent ?? "") + (rest?.content.textContent ?? "");
}

// A folded block unfolded: highlighted whole when it is within the highlighter's limits;
// otherwise its rest moves from the template into the block a part per task, each part a box
// of its own, so that no task lays out more than one part (the copy button reads the block and
// the template together, and the line break before each part closes the box before it).
const UNFOLD_PART = 256 * 1024;

function unfold(more: HTMLElement): void {
  const block = more.closest(".md-code");
  const code = block?.querySelector("pre > code");
  const rest = block?.querySelector<HTMLTemplateElement>("template.md-code-rest");
  if (!block || !code || !rest) return;
  more.remove();
  const text = codeText(block);
  const lang = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1] ?? "";
  const streaming = block.closest(".md-blocks") !== null;
  if (text.length <= (lang === "" ? AUTO_DETECT_LIMIT : NAMED_LIMIT)) {
    code.innerHTML = highlightCode(text, lang, streaming);
    rest.remove();
    return;
  }
  const left = rest.content.firstChild as Text | null;
  let last: Element = code;
  const step = () => {
    // What is left always starts with the line break that ends the part before it.
    if (!left || !rest.isConnected || left.data.length <= 1) return rest.remove();
    const cut = left.data.indexOf("\n", UNFOLD_PART);
    const end = cut < 0 ? left.data.length : cut;
    const part = document.createElement("span");
    part.className = "md-code-part";
    part.textContent = left.data.slice(1, end);
    last.append("\n");
    code.append(part);
    last = part;
    left.data = left.data.slice(end);
    setTimeout(step, 0);
  };
  step();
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

// The first and last parts by class, not by position: a part put in front then changes
// nothing of the style of the parts already drawn.
const partClass = (i: number, n: number) => `md-part${i === 0 ? " is-first" : ""}${i === n - 1 ? " is-last" : ""}`;

// A finished text: drawn at once with its code as plain text, its code blocks highlighted in
// idle slices afterwards (the end of a stream and the opening of a history stay short tasks).
// A long text that was just streamed is drawn a part per frame, its last part (where the view
// stands) first, so that no frame lays out all of it; a long text from the history is lexed and
// rendered in idle slices from its start (its end, lexed last, needs all before it) and drawn
// a part at a time as the parts are whole. The
// highlighted HTML is remembered, so that the text drawn again comes highlighted.
function FinalMarkdown({ text, className }: { text: string; className: string }) {
  const first = useFirstMarkdown(text);
  const ref = useRef<HTMLDivElement>(null);
  const [drawn, setDrawn] = useState({ first, from: first.parts.length - 1, to: first.parts.length });
  const current = drawn.first === first ? drawn : { first, from: first.parts.length - 1, to: first.parts.length };
  const { from, to } = current;
  const rest = first.rest;
  const parted = first.parts.length > 1 || rest !== null;
  useEffect(() => {
    if (from > 0) {
      const id = requestAnimationFrame(() => setDrawn({ first, from: from - 1, to }));
      return () => cancelAnimationFrame(id);
    }
    // A long text from the history: the rest rendered a piece at a time in idle slices, each
    // part drawn once it is whole.
    if (rest && !rest.done) {
      return later(
        (function* () {
          while (!rest.done) {
            if (rest.step()) setDrawn({ first, from: 0, to: first.parts.length });
            yield;
          }
        })(),
      );
    }
    if ((rest ? rest.final : first.final) || !ref.current) return;
    return highlightLater(ref.current, (copy) => rememberRendered(first.text, parted ? Array.from(copy.children, (part) => part.innerHTML) : copy.innerHTML));
  }, [first, from, to, rest, parted]);
  if (!parted) return <div ref={ref} className={`md ${className}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: first.html }} />;
  const n = rest && !rest.done ? to + 1 : to;
  return (
    <div ref={ref} className={`md md-parts ${className}`} onClick={onClick}>
      {first.parts.slice(0, to).map((html, i) => (i < from ? null : <div key={i} className={partClass(i, n)} dangerouslySetInnerHTML={{ __html: html }} />))}
    </div>
  );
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

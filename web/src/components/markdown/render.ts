// Markdown of chat messages to sanitised HTML: GitHub-flavoured Markdown with single line
// breaks kept, code blocks with a header and a copy button, tables in a scrolling frame,
// download links, the box of a resumed session, and every result passed through DOMPurify in
// its default configuration. Links to http(s) addresses open in a new window without access
// to this page (rel "noopener noreferrer").
import DOMPurify from "dompurify";
import { Marked, Renderer, type Tokens } from "marked";
import { escapeHtml, highlightCode } from "./highlight";

export const COPY_LABEL = "Копировать";
const LANG_NAME = /^[A-Za-z0-9_+#-]+$/;
const RESUMED = /\[Resumed Session\]([\s\S]*?)\[\/Resumed Session\]/g;
const EXTERNAL = /^https?:\/\//i;

function makeMarked(streaming: boolean): Marked {
  const base = new Renderer();
  return new Marked({
    gfm: true,
    breaks: true,
    renderer: {
      code({ text, lang }: Tokens.Code): string {
        const name = (lang ?? "").trim().split(/\s+/)[0] ?? "";
        const labelled = LANG_NAME.test(name);
        const label = labelled ? `<span class="md-code-lang">${escapeHtml(name)}</span>` : "";
        const cls = labelled ? ` class="hljs language-${escapeHtml(name.toLowerCase())}"` : ` class="hljs"`;
        const body = highlightCode(text, labelled ? name : "", streaming);
        return (
          `<div class="md-code"><div class="md-code-head">${label}` +
          `<button type="button" class="md-copy">${COPY_LABEL}</button></div>` +
          `<pre><code${cls}>${body}</code></pre></div>\n`
        );
      },
      table(token: Tokens.Table): string {
        return `<div class="md-table-wrap">${base.table.call(this, token)}</div>\n`;
      },
      link(token: Tokens.Link): string | false {
        if (!token.href.includes("/files/download")) return false;
        const plain = this.parser.parseInline(token.tokens, this.parser.textRenderer).trim();
        return (
          `<a class="md-download" href="${escapeHtml(token.href)}">` +
          `<span aria-hidden="true">📥</span> <span class="md-download-name">${escapeHtml(plain || "Файл")}</span> ` +
          `<span class="md-download-hint">скачать</span></a>`
        );
      },
    },
  });
}

const parsers = { live: makeMarked(true), final: makeMarked(false) };

let purifier: ReturnType<typeof DOMPurify> | null = null;
function purify(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName !== "A") return;
    if (EXTERNAL.test(node.getAttribute("href") ?? "")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    } else {
      node.removeAttribute("target");
    }
  });
  return purifier;
}

export function renderMarkdown(text: string, streaming = false): string {
  const marked = streaming ? parsers.live : parsers.final;
  const boxes: string[] = [];
  const nonce = Math.random().toString(36).slice(2, 10);
  const token = (i: number) => `QMRESUMED${nonce}X${i}`;
  const source = text.replace(RESUMED, (_m, inner: string) => {
    const html = marked.parse(inner.trim(), { async: false });
    boxes.push(`<div class="md-resumed"><div class="md-resumed-head">↻ Сжатая сессия</div>${html}</div>`);
    return `\n\n${token(boxes.length - 1)}\n\n`;
  });
  let html = marked.parse(source, { async: false });
  boxes.forEach((box, i) => {
    html = html.replace(`<p>${token(i)}</p>`, box).replace(token(i), box);
  });
  return purify().sanitize(html);
}

// A streamed text as HTML blocks, one per top-level Markdown block, each sanitised on its own.
// `reuse` maps the source of each block of the previous call to its HTML, and is replaced by
// this call's: a growing text renders (and sanitises) only its new and changed blocks, so a
// long reply costs the same per update at its end as at its start. A text with a resumed
// session box is rendered whole (null).
export function renderMarkdownBlocks(text: string, reuse: Map<string, string>): string[] | null {
  RESUMED.lastIndex = 0;
  if (RESUMED.test(text)) return null;
  const marked = parsers.live;
  const tokens = marked.lexer(text);
  // A reference definition further down changes how an earlier block renders.
  const context = `${JSON.stringify(tokens.links)}\u0000`;
  const next = new Map<string, string>();
  const blocks = tokens.map((token) => {
    const key = context + token.raw;
    let html = next.get(key) ?? reuse.get(key);
    if (html === undefined) html = purify().sanitize(marked.parser(Object.assign([token], { links: tokens.links })));
    next.set(key, html);
    return html;
  });
  reuse.clear();
  next.forEach((html, key) => reuse.set(key, html));
  return blocks;
}

// Markdown of chat messages to HTML: GitHub-flavoured Markdown with single line breaks kept,
// sanitised with the one profile of sanitize.ts, then given the renderer's own markup
// (decorate.ts: code blocks, tables in a scrolling frame, download links, held-back remote
// images) and the boxes of resumed sessions.
import { Marked, type Token, type Tokens, type TokensList } from "marked";
import { avatarServerBase } from "../../lib/server-base";
import { decorate } from "./decorate";
import { escapeHtml } from "./highlight";
import { sanitize } from "./sanitize";

export { COPY_LABEL } from "./decorate";

const LANG_NAME = /^[A-Za-z0-9_+#-]+$/;
const RESUMED = /\[Resumed Session\]([\s\S]*?)\[\/Resumed Session\]/g;

// The texts of the fenced code of one render. The HTML carries a placeholder for each (a
// random name no message can know), so that a long block's text is neither escaped nor parsed
// by the sanitiser: decorate() takes it from here.
class CodeTexts {
  private readonly nonce = randomName();
  private readonly texts: string[] = [];
  add(text: string): string {
    this.texts.push(text);
    return `QMCODE${this.nonce}X${this.texts.length - 1}`;
  }
  text = (code: HTMLElement): string => {
    const shown = code.textContent ?? "";
    const m = /^QMCODE([a-z0-9]+)X(\d+)$/.exec(shown);
    return m && m[1] === this.nonce ? (this.texts[Number(m[2])] ?? "") : shown;
  };
}

function randomName(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(36)).join("");
}

let codeTexts: CodeTexts | null = null;

// Fenced code goes out as plain pre and code, its language (when it is a plain name) as the
// code's class; decorate() builds the block from that.
const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: {
    code({ text, lang }: Tokens.Code): string {
      const name = (lang ?? "").trim().split(/\s+/)[0] ?? "";
      const cls = LANG_NAME.test(name) ? ` class="language-${name}"` : "";
      return `<pre><code${cls}>${codeTexts ? codeTexts.add(text) : escapeHtml(text)}</code></pre>\n`;
    },
  },
});

// Markdown (a whole text, or tokens of it) to HTML, with the code texts kept aside.
function toHtml(parse: () => string): { html: string; codes: CodeTexts } {
  const codes = new CodeTexts();
  codeTexts = codes;
  try {
    return { html: parse(), codes };
  } finally {
    codeTexts = null;
  }
}

function serialise(root: DocumentFragment): string {
  const holder = root.ownerDocument.createElement("div");
  holder.append(root);
  return holder.innerHTML;
}

function fragmentOf(parse: () => string, streaming: boolean): DocumentFragment {
  const { html, codes } = toHtml(parse);
  const root = sanitize(html);
  decorate(root, streaming, codes.text);
  return root;
}

// Puts each resumed-session box where its placeholder text stands.
function putBoxes(root: DocumentFragment, boxes: Map<string, DocumentFragment>): void {
  const doc = root.ownerDocument;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const found: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.nodeValue?.includes("QMRESUMED")) found.push(n as Text);
  for (const node of found) {
    const parts = (node.nodeValue ?? "").split(/(QMRESUMED[a-z0-9]+X\d+)/);
    const replacement = parts.map((part) => {
      const inner = boxes.get(part);
      if (!inner) return part;
      boxes.delete(part);
      const box = doc.createElement("div");
      box.className = "md-resumed";
      const head = doc.createElement("div");
      head.className = "md-resumed-head";
      head.textContent = "↻ Сжатая сессия";
      box.append(head, inner);
      return box;
    });
    const parent = node.parentElement;
    // A placeholder alone in its paragraph takes the paragraph's place.
    if (parent && parent.tagName === "P" && parent.childNodes.length === 1 && parts.length === 3 && parts[0] === "" && parts[2] === "") {
      parent.replaceWith(...replacement);
    } else {
      node.replaceWith(...replacement);
    }
  }
}

function render(text: string, streaming: boolean): string {
  const boxes = new Map<string, DocumentFragment>();
  const nonce = randomName();
  // A function, not a replacement text: "$" in the message stays as it is.
  const source = text.replace(RESUMED, (_m, inner: string) => {
    const token = `QMRESUMED${nonce}X${boxes.size}`;
    boxes.set(token, fragmentOf(() => marked.parse(inner.trim(), { async: false }), streaming));
    return `\n\n${token}\n\n`;
  });
  const root = fragmentOf(() => marked.parse(source, { async: false }), streaming);
  if (boxes.size > 0) putBoxes(root, boxes);
  return serialise(root);
}

// Finished texts are rendered once: a message drawn again (another agent and back, the
// favourites, a re-mount) takes its HTML from here. Bounded by the characters it holds.
const CACHE_CHARS = 16 << 20;
const cache = new Map<string, string>();
let cachedChars = 0;

export function renderMarkdown(text: string, streaming = false): string {
  if (streaming) return render(text, true);
  const key = `${avatarServerBase()}\u0000${text}`;
  const hit = cache.get(key);
  if (hit !== undefined) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  const html = render(text, false);
  if (key.length + html.length <= CACHE_CHARS / 4) {
    cache.set(key, html);
    cachedChars += key.length + html.length;
    for (const [k, v] of cache) {
      if (cachedChars <= CACHE_CHARS) break;
      cache.delete(k);
      cachedChars -= k.length + v.length;
    }
  }
  return html;
}

// The top-level tokens of the text a streamed render saw last, per `reuse` map.
interface Lexed {
  text: string;
  tokens: TokensList;
}
const lexedFor = new WeakMap<Map<string, string>, Lexed>();

// Whether text added after this block and the blank line that ends it may still change it: a
// list takes indented lines and items after blank lines, an indented code block indented lines.
const mayContinue = (t: Token) => t.type === "list" || (t.type === "code" && (t as Tokens.Code).codeBlockStyle === "indented");

// The tokens of a text that grew from the one lexed before: the blocks before the last one that
// is closed by a blank line cannot change when text is added after them, so only the text from
// there on is lexed again (a long reply costs the same per update at its end as at its start).
// Reference definitions reach across blocks, and so does a text that was not only extended:
// those are lexed whole.
function lexGrown(text: string, before: Lexed | undefined): TokensList {
  if (before && text.startsWith(before.text) && Object.keys(before.tokens.links).length === 0) {
    const t = before.tokens;
    let i = t.length - 1;
    while (i >= 2 && !(t[i - 1].type === "space" && !mayContinue(t[i - 2]))) i--;
    if (i >= 2) {
      const keep = t.slice(0, i);
      const offset = keep.reduce((n, k) => n + k.raw.length, 0);
      if (keep.map((k) => k.raw).join("") === text.slice(0, offset)) {
        const tail = marked.lexer(text.slice(offset));
        if (Object.keys(tail.links).length === 0) return Object.assign([...keep, ...tail], { links: tail.links });
      }
    }
  }
  return marked.lexer(text);
}

// A streamed text as HTML blocks, one per top-level Markdown block, each sanitised on its own.
// `reuse` maps the source of each block of the previous call to its HTML, and is replaced by
// this call's: a growing text renders (and sanitises) only its new and changed blocks. A text
// with a resumed session box is rendered whole (null).
export function renderMarkdownBlocks(text: string, reuse: Map<string, string>): string[] | null {
  RESUMED.lastIndex = 0;
  if (RESUMED.test(text)) return null;
  const tokens = lexGrown(text, lexedFor.get(reuse));
  lexedFor.set(reuse, { text, tokens });
  // A reference definition further down changes how an earlier block renders.
  const context = `${JSON.stringify(tokens.links)}\u0000`;
  const next = new Map<string, string>();
  const blocks = tokens.map((token) => {
    const key = context + token.raw;
    let html = next.get(key) ?? reuse.get(key);
    if (html === undefined) html = serialise(fragmentOf(() => marked.parser(Object.assign([token], { links: tokens.links })), true));
    next.set(key, html);
    return html;
  });
  reuse.clear();
  next.forEach((html, key) => reuse.set(key, html));
  return blocks;
}

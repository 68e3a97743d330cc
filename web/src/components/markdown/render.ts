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
// What may be a reference definition ("[name]: address"), wherever it stands (in a quote, a list).
const MAY_DEFINE = /\[[^\]\n]+\]:/;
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
// A long text's HTML is kept in the parts it is drawn by (see renderMarkdownFirst).
const cache = new Map<string, string[]>();
let cachedChars = 0;

const cacheKey = (text: string) => `${avatarServerBase()}\u0000${text}`;
const charsOf = (parts: string[]) => parts.reduce((n, p) => n + p.length, 0);

function cached(key: string): string[] | undefined {
  const hit = cache.get(key);
  if (hit !== undefined) {
    cache.delete(key);
    cache.set(key, hit);
  }
  return hit;
}

function remember(key: string, parts: string[]): void {
  const size = key.length + charsOf(parts);
  if (size > CACHE_CHARS / 4 || cache.has(key)) return;
  cache.set(key, parts);
  cachedChars += size;
  for (const [k, v] of cache) {
    if (cachedChars <= CACHE_CHARS) break;
    cache.delete(k);
    cachedChars -= k.length + charsOf(v);
  }
}

export function renderMarkdown(text: string, streaming = false): string {
  if (streaming) return render(text, true);
  const key = cacheKey(text);
  const hit = cached(key);
  if (hit !== undefined) return hit.join("");
  const html = render(text, false);
  remember(key, [html]);
  return html;
}

// The HTML renderMarkdown gives a finished text (in the parts renderMarkdownFirst drew it by),
// found later (see renderMarkdownFirst).
export function rememberRendered(text: string, html: string | string[]): void {
  remember(cacheKey(text), typeof html === "string" ? [html] : html);
}

// A finished text drawn at once, its code blocks left for later: the HTML of a render whose code
// is escaped (as while streaming) and whether that is already the final HTML (no code blocks,
// or found rendered). A text that was just streamed takes the blocks its streamed render made,
// so that the end of a stream renders only what came after the last streamed render; its HTML
// also comes in parts of whole blocks (`parts`, together the HTML), which a long text is drawn
// by, one at a time (and is remembered in, so that it is drawn so again). The code is
// highlighted by highlightLater, which hands the final HTML to rememberRendered.
export const PART_HTML = 48 * 1024;

export interface FirstRender {
  html: string;
  final: boolean;
  parts: string[];
  // A long text that was not just streamed: the parts after those in `parts`, lexed and
  // rendered a step at a time (`html` and `final` hold once none is left).
  rest: LaterParts | null;
}

export function renderMarkdownFirst(text: string): FirstRender {
  const key = cacheKey(text);
  const hit = cached(key);
  if (hit !== undefined) return { html: hit.join(""), final: true, parts: hit, rest: null };
  let parts: string[] | null = null;
  const streamed = recentStreams.find((reuse) => text.startsWith(lexedFor.get(reuse)?.text ?? "\u0000"));
  const blocks = streamed ? renderMarkdownBlocks(text, streamed) : null;
  if (!blocks && text.length > PART_HTML) {
    const rest = laterParts(text, key);
    if (rest) return { html: "", final: false, parts: rest.parts, rest };
  }
  if (blocks) {
    parts = [""];
    for (const block of blocks) {
      if (parts[parts.length - 1].length > 0 && parts[parts.length - 1].length + block.length > PART_HTML) parts.push("");
      parts[parts.length - 1] += block;
    }
  }
  parts ??= [render(text, true)];
  const html = parts.length === 1 ? parts[0] : parts.join("");
  if (html.includes('class="md-code"')) return { html, final: false, parts, rest: null };
  remember(key, parts);
  return { html, final: true, parts, rest: null };
}

// A long text lexed from its start a piece of about PIECE characters at a time, each piece cut
// after the last block that a blank line closes and nothing after can change (as lexGrown keeps
// them) and rendered on its own; the pieces make parts of about PART_HTML of HTML. No step lexes
// or renders more than a piece.
export interface LaterParts {
  parts: string[];
  // Renders the next piece (a block longer than a piece makes it longer); true when that made
  // a part.
  step(): boolean;
  done: boolean;
  final: boolean;
}

const PIECE = 8 * 1024;

function laterParts(text: string, key: string): LaterParts | null {
  RESUMED.lastIndex = 0;
  // A reference definition reaches across blocks (and so across pieces).
  if (RESUMED.test(text) || MAY_DEFINE.test(text)) return null;
  let offset = 0;
  let window = PIECE;
  let part = "";
  const later: LaterParts = {
    parts: [],
    done: false,
    final: false,
    step() {
      if (later.done) return false;
      let end = offset + window >= text.length ? text.length : text.indexOf("\n\n", offset + window);
      if (end < 0) end = text.length;
      else if (end < text.length) end += 2;
      const tokens = marked.lexer(text.slice(offset, end));
      let keep: Token[] = tokens;
      if (end < text.length) {
        // The first place to cut after a piece's length (a longer piece holds a long block),
        // else the last one.
        let cut = 0;
        for (let i = 2, at = tokens.length > 2 ? tokens[0].raw.length + tokens[1].raw.length : 0; i < tokens.length; at += tokens[i].raw.length, i++) {
          if (tokens[i - 1].type !== "space" || mayContinue(tokens[i - 2])) continue;
          cut = i;
          if (at >= PIECE) break;
        }
        keep = tokens.slice(0, cut);
        const taken = keep.reduce((n, k) => n + k.raw.length, 0);
        if (keep.length === 0 || keep.map((k) => k.raw).join("") !== text.slice(offset, offset + taken)) {
          // Nothing closed in this piece (a long block), or the lexer's text is not the source's:
          // a longer piece.
          window *= 2;
          return later.step();
        }
        offset += taken;
      } else {
        offset = text.length;
      }
      window = PIECE;
      part += serialise(fragmentOf(() => marked.parser(Object.assign(keep, { links: tokens.links })), true));
      later.done = offset >= text.length;
      // The first part goes out at once (drawn while the rest is rendered).
      if (!later.done && later.parts.length > 0 && part.length < PART_HTML) return false;
      later.parts.push(part);
      part = "";
      if (later.done) {
        later.final = !later.parts.some((p) => p.includes('class="md-code"'));
        if (later.final) remember(key, later.parts);
      }
      return true;
    },
  };
  later.step();
  return later;
}

// The block maps of the latest streamed renders, for renderMarkdownFirst.
const RECENT_STREAMS = 4;
const recentStreams: Map<string, string>[] = [];

function noteStream(reuse: Map<string, string>): void {
  const i = recentStreams.indexOf(reuse);
  if (i === 0) return;
  if (i > 0) recentStreams.splice(i, 1);
  recentStreams.unshift(reuse);
  recentStreams.length = Math.min(recentStreams.length, RECENT_STREAMS);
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
  noteStream(reuse);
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

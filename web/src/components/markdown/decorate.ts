// The renderer's own markup, added to sanitised HTML: code blocks with a header, a copy button
// and a fold; tables in a scrolling frame; download links; remote images held back behind a
// placeholder. Everything here is built with DOM calls from the sanitised tree's text and
// addresses, so nothing of the message can pose as it.
import { avatarServerBase } from "../../lib/server-base";
import { highlightCode } from "./highlight";

export const COPY_LABEL = "Копировать";
export const SHOW_IMAGE_LABEL = "Показать изображение";
// A block of more lines than FOLD_LINES is shown folded at its first SHOWN_LINES.
export const FOLD_LINES = 500;
export const SHOWN_LINES = 200;
export const moreLabel = (lines: number) => `Показать полностью (${lines} строк)`;

const LANGUAGE_CLASS = /^language-([A-Za-z0-9_+#-]+)$/;
const SHOWN_DATA_IMAGE = /^data:image\/(?:png|jpeg|gif|webp)[;,]/i;

function el(doc: Document, tag: string, cls: string, text?: string): HTMLElement {
  const e = doc.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(doc: Document, cls: string, text: string): HTMLElement {
  const b = doc.createElement("button");
  b.setAttribute("type", "button");
  b.className = cls;
  b.textContent = text;
  return b;
}

// The number of lines of a text, and where its first `n` lines end (at the line break).
function lineInfo(text: string, n: number): { lines: number; cut: number } {
  let lines = 1;
  let cut = text.length;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) {
    if (lines === n) cut = i;
    lines++;
  }
  return { lines, cut };
}

function codeBlock(pre: HTMLElement, code: HTMLElement, text: string, streaming: boolean): void {
  const doc = pre.ownerDocument;
  const name = LANGUAGE_CLASS.exec(code.getAttribute("class") ?? "")?.[1] ?? "";
  const block = el(doc, "div", "md-code");
  const head = el(doc, "div", "md-code-head");
  if (name !== "") head.append(el(doc, "span", "md-code-lang", name));
  head.append(button(doc, "md-copy", COPY_LABEL));
  const { lines, cut } = lineInfo(text, SHOWN_LINES);
  const folded = lines > FOLD_LINES;
  const body = el(doc, "code", name !== "" ? `hljs language-${name.toLowerCase()}` : "hljs");
  body.innerHTML = highlightCode(folded ? text.slice(0, cut) : text, name, streaming, text.length);
  const shown = el(doc, "pre", "");
  shown.append(body);
  block.append(head, shown);
  if (folded) {
    const more = button(doc, "md-code-more", moreLabel(lines));
    // The rest waits in a template: it is neither drawn nor laid out until it is asked for.
    const rest = doc.createElement("template");
    rest.className = "md-code-rest";
    rest.content.append(text.slice(cut));
    block.append(more, rest);
  }
  pre.replaceWith(block);
}

function downloadLink(a: HTMLAnchorElement): void {
  const doc = a.ownerDocument;
  const link = el(doc, "a", "md-download");
  for (const attr of ["href", "target", "rel"]) {
    const v = a.getAttribute(attr);
    if (v !== null) link.setAttribute(attr, v);
  }
  const icon = el(doc, "span", "", "📥");
  icon.setAttribute("aria-hidden", "true");
  link.append(icon, " ", el(doc, "span", "md-download-name", (a.textContent ?? "").trim() || "Файл"), " ", el(doc, "span", "md-download-hint", "скачать"));
  a.replaceWith(link);
}

const siteOf = (url: URL) => `${url.protocol}//${url.host}`;

// Images from the page's own origin or the server's (avatars, workspace files) and inline
// pictures load; any other address would tell a third party that and when the message was read.
export function imageShown(src: string, base = document.baseURI): boolean {
  if (SHOWN_DATA_IMAGE.test(src)) return true;
  let url: URL;
  try {
    url = new URL(src, base);
  } catch {
    return false;
  }
  if (url.protocol === "data:") return false;
  const sites = [siteOf(new URL(base))];
  const server = avatarServerBase();
  if (server !== "") {
    try {
      sites.push(siteOf(new URL(server)));
    } catch {
      // not an address: no second site
    }
  }
  return sites.includes(siteOf(url));
}

function heldImage(img: HTMLImageElement): void {
  const doc = img.ownerDocument;
  const held = el(doc, "span", "md-image-held");
  held.setAttribute("data-src", img.getAttribute("src") ?? "");
  const alt = img.getAttribute("alt") ?? "";
  held.setAttribute("data-alt", alt);
  if (alt !== "") held.append(el(doc, "span", "md-image-alt", alt));
  held.append(button(doc, "md-image-show", SHOW_IMAGE_LABEL));
  img.replaceWith(held);
}

// `codeText` gives a code element's text (the renderer keeps long ones aside).
export function decorate(root: DocumentFragment | Element, streaming: boolean, codeText = (code: HTMLElement) => code.textContent ?? ""): void {
  for (const code of Array.from(root.querySelectorAll<HTMLElement>("code"))) {
    const pre = code.parentElement;
    if (pre && pre.tagName === "PRE" && pre.firstElementChild === code) codeBlock(pre, code, codeText(code), streaming);
    else code.removeAttribute("class");
  }
  for (const table of Array.from(root.querySelectorAll("table"))) {
    const wrap = el(table.ownerDocument, "div", "md-table-wrap");
    table.replaceWith(wrap);
    wrap.append(table);
  }
  for (const a of Array.from(root.querySelectorAll<HTMLAnchorElement>("a[href]"))) {
    if ((a.getAttribute("href") ?? "").includes("/files/download")) downloadLink(a);
  }
  for (const img of Array.from(root.querySelectorAll<HTMLImageElement>("img[src]"))) {
    if (!imageShown(img.getAttribute("src") ?? "")) heldImage(img);
  }
}

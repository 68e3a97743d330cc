// @vitest-environment jsdom
// What an agent writes is outside input: a table of hostile texts through the renderer, each
// checked against the profile (only Markdown's elements, none of the page's classes, no style,
// no handlers, no forms, no remote loads), and the bounds on code and images.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { clearServerBases, setServerBases } from "../../lib/server-base";
import { AUTO_DETECT_LIMIT, NAMED_LIMIT } from "./highlight";
import { ALLOWED_ELEMENTS } from "./sanitize";
import { FOLD_LINES, SHOWN_LINES, imageShown, moreLabel } from "./decorate";
import { renderMarkdown, renderMarkdownBlocks } from "./render";
import corpus from "./testing/hostile-markdown.json";

const LOGGER = "http://127.0.0.1:9";
const SERVER = "http://127.0.0.1:8787";

// The renderer's own elements and the classes it gives them.
const OWN: Record<string, RegExp> = {
  div: /^md-(code|code-head|table-wrap|resumed|resumed-head)$/,
  span: /^(md-code-lang|md-download-name|md-download-hint|md-image-held|md-image-alt|hljs-[a-z_.-]+|)$/,
  button: /^md-(copy|code-more|image-show)$/,
  template: /^md-code-rest$/,
};
const OWN_CLASS = /^(hljs|language-[a-z0-9_+#-]+|md-download)$/;

function violations(html: string): string[] {
  const root = document.createElement("div");
  root.innerHTML = html;
  const found: string[] = [];
  for (const e of Array.from(root.querySelectorAll("*"))) {
    const tag = e.tagName.toLowerCase();
    const own = OWN[tag];
    if (!own && !(tag in ALLOWED_ELEMENTS)) found.push(`element ${tag}`);
    if (own && !own.test(e.getAttribute("class") ?? "")) found.push(`${tag} with class ${e.getAttribute("class")}`);
    for (const a of Array.from(e.attributes)) {
      const name = a.name.toLowerCase();
      if (name.startsWith("on") || name === "style" || name === "id" || name === "name" || name === "srcset" || name === "ping") found.push(`${tag} ${name}`);
      if (name === "class" && !own && !a.value.split(/\s+/).every((c) => OWN_CLASS.test(c))) found.push(`${tag} class ${a.value}`);
      if ((name === "href" || name === "src") && /^\s*(javascript|data|vbscript):/i.test(a.value) && !/^data:image\/(png|jpeg|gif|webp)/.test(a.value)) found.push(`${tag} ${name}=${a.value}`);
    }
    if (tag === "img" && !imageShown(e.getAttribute("src") ?? "")) found.push(`remote image ${e.getAttribute("src")}`);
    if (tag === "input" && (e.getAttribute("type") !== "checkbox" || !e.hasAttribute("disabled"))) found.push(`input ${e.outerHTML}`);
    if (tag === "a" && e.getAttribute("target") === "_blank" && e.getAttribute("rel") !== "noopener noreferrer") found.push(`a rel ${e.getAttribute("rel")}`);
  }
  if (/QMRESUMED/.test(root.textContent ?? "")) found.push("a placeholder left in the text");
  return found;
}

const texts = corpus.map(({ name, text }) => [name, text.replaceAll("{logger}", LOGGER)] as const);

describe("hostile Markdown", () => {
  beforeEach(() => setServerBases(SERVER));
  afterEach(() => clearServerBases());

  it.each(texts)("%s: nothing outside the profile, rendered whole and streamed", (_name, text) => {
    expect(violations(renderMarkdown(text))).toEqual([]);
    expect(violations(renderMarkdown(text, true))).toEqual([]);
    expect(violations((renderMarkdownBlocks(text, new Map()) ?? [renderMarkdown(text, true)]).join(""))).toEqual([]);
  });

  it.each([
    ["style element", "<style>body{display:none}</style>ок", "ок"],
    ["style element after text (not at the start, where a parser would put it in the head)", "до\n\n<style>body{display:none}</style>\n\nпосле", "<p>до</p>\n<p>после</p>\n"],
    ["style attribute", '<span style="position:fixed;inset:0">накрываю</span>', "<p>накрываю</p>\n"],
    ["class", '<p class="chat-header">x</p>', "<p>x</p>"],
    ["form: its words stay, its controls go", '<form action="http://h/steal"><input name=token><button>Войти</button></form>', "Войти"],
    ["checkbox: disabled, nothing else", '<input type="checkbox" onclick="x()" name="c" checked>', '<input type="checkbox" checked="" disabled="">'],
    ["meta and base", '<meta http-equiv="refresh" content="0;url=http://h/"><base href="http://h/">м', "м"],
    ["link element", '<link rel="stylesheet" href="http://h/s.css">л', "л"],
    ["iframe with srcdoc", '<iframe srcdoc="<script>x()</script>"></iframe>р', "р"],
    ["svg with onload", '<svg onload="x()"><circle r="1"></circle></svg>к', "<p>к</p>\n"],
    ["data: link", "[d](data:text/html,x)", "<p><a>d</a></p>\n"],
    ["details keep open, lose handlers", '<details open ontoggle="x()"><summary>S</summary>t</details>', '<details open=""><summary>S</summary>t</details>'],
    ["a link's own target, rel and ping replaced", '<a href="https://e.com" target="_top" rel="opener" ping="http://h/p">e</a>', '<p><a href="https://e.com" target="_blank" rel="noopener noreferrer">e</a></p>\n'],
  ])("%s", (_name, input, want) => {
    expect(renderMarkdown(input)).toBe(want);
  });

  it("a resumed session box takes its text as it is, dollar signs included", () => {
    const html = renderMarkdown("[Resumed Session]Цена $$5, $& и $' и $`[/Resumed Session]после");
    expect(html).toBe(
      "<div class=\"md-resumed\"><div class=\"md-resumed-head\">↻ Сжатая сессия</div><p>Цена $$5, $&amp; и $' и $`</p>\n</div>\n<p>после</p>\n",
    );
  });

  it.each([
    ["the server's own image", `${SERVER}/api/v1/avatars/agents/1/64`, true],
    ["a relative address (the page's own)", "/api/v1/files/1", true],
    ["a PNG as data", "data:image/png;base64,iVBORw0KGgo=", true],
    ["a WebP as data", "data:image/webp;base64,UklGRg==", true],
    ["an SVG as data", "data:image/svg+xml;base64,PHN2Zz4=", false],
    ["another port of the same host", "http://127.0.0.1:9/a.gif", false],
    ["a remote host", "https://tracker.example/p.gif", false],
    ["a backslash address that reads as another host", "\\\\tracker.example/p.gif", false],
    ["a backslash and a slash", "/\\tracker.example/p.gif", false],
    ["a protocol-relative address", "//tracker.example/p.gif", false],
  ])("image: %s", (_name, src, shown) => {
    expect(renderMarkdown(`![alt](<${src}>)`).includes("<img ")).toBe(shown || src.includes("\\"));
    const html = renderMarkdown(`<img alt="alt" src="${src}">`);
    if (shown) {
      expect(html).toContain("<img ");
    } else {
      expect(html).toBe(
        `<span class="md-image-held" data-src="${src}" data-alt="alt"><span class="md-image-alt">alt</span>` +
          `<button type="button" class="md-image-show">Показать изображение</button></span>`,
      );
    }
  });
});

describe("bounded code", () => {
  const fence = (lang: string, body: string) => `\`\`\`${lang}\n${body}\n\`\`\``;
  const spans = (html: string) => (html.match(/<span class="hljs-/g) ?? []).length;
  const code = (n: number) => Array.from({ length: n }, (_, i) => `x = ${i} + "s"`).join("\n");

  it.each([
    ["automatic detection up to its limit", "", AUTO_DETECT_LIMIT, true],
    ["automatic detection not beyond it", "", AUTO_DETECT_LIMIT + 1, false],
    ["an unknown language counts as no language", "nosuch", AUTO_DETECT_LIMIT + 1, false],
    ["a named language up to its limit", "python", NAMED_LIMIT, true],
    ["a named language not beyond it", "python", NAMED_LIMIT + 1, false],
  ])("%s", (_name, lang, size, highlighted) => {
    const line = 'x = 1 + "s"\n';
    const body = line.repeat(Math.ceil(size / line.length)).slice(0, size);
    const html = renderMarkdown(fence(lang, body));
    expect(spans(html) > 0).toBe(highlighted);
  });

  it.each([
    [FOLD_LINES, false],
    [FOLD_LINES + 1, true],
  ])("a block of %i lines is folded: %s", (lines, folded) => {
    const root = document.createElement("div");
    root.innerHTML = renderMarkdown(fence("python", code(lines)));
    const shown = root.querySelector("pre")!.textContent!;
    const more = root.querySelector("button.md-code-more");
    const rest = root.querySelector<HTMLTemplateElement>("template.md-code-rest");
    if (!folded) {
      expect([more, rest]).toEqual([null, null]);
      expect(shown).toBe(code(lines));
      return;
    }
    expect(more?.textContent).toBe(moreLabel(lines));
    expect(moreLabel(lines)).toBe(`Показать полностью (${lines} строк)`);
    expect(shown.split("\n")).toHaveLength(SHOWN_LINES);
    expect(shown + rest!.content.textContent).toBe(code(lines));
  });

  // (The browser tests time a 5 MB block; here the structure, on a smaller one.)
  it("a 1 MB block, with a language or without, is escaped text folded at its first lines, streamed or not", () => {
    const body = Array.from({ length: 20_000 }, (_, i) => `line ${i} <b>&</b> ${"x".repeat(40)}`).join("\n");
    for (const text of [fence("", body), fence("python", body)]) {
      for (const html of [renderMarkdown(text), renderMarkdownBlocks(text, new Map())!.join("")]) {
        const root = document.createElement("div");
        root.innerHTML = html;
        expect(root.querySelectorAll("pre")).toHaveLength(1);
        expect(spans(html)).toBe(0);
        expect(root.querySelector("pre")!.textContent!.split("\n")).toHaveLength(SHOWN_LINES);
        expect(root.querySelector("button.md-code-more")?.textContent).toBe(moreLabel(20_000));
        expect(root.querySelector<HTMLTemplateElement>("template.md-code-rest")!.content.textContent!.length).toBe(body.length - root.querySelector("pre")!.textContent!.length);
      }
    }
  }, 20_000);
});

// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown, renderMarkdownBlocks } from "./render";

const code = (head: string, cls: string, body: string) =>
  `<div class="md-code"><div class="md-code-head">${head}<button type="button" class="md-copy">Копировать</button></div>` +
  `<pre><code class="${cls}">${body}</code></pre></div>\n`;
const lang = (name: string) => `<span class="md-code-lang">${name}</span>`;
const download = (href: string, name: string, external = false) =>
  `<p><a class="md-download" href="${href}"${external ? ' target="_blank" rel="noopener noreferrer"' : ""}>` +
  `<span aria-hidden="true">📥</span> <span class="md-download-name">${name}</span> <span class="md-download-hint">скачать</span></a></p>\n`;

describe("markdown to sanitised HTML", () => {
  it.each([
    [
      "GFM table, in a scrolling frame",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      '<div class="md-table-wrap"><table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody><tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody></table></div>\n',
    ],
    [
      "task list",
      "- [x] done\n- [ ] todo",
      '<ul>\n<li><input checked="" disabled="" type="checkbox"> done</li>\n<li><input disabled="" type="checkbox"> todo</li>\n</ul>\n',
    ],
    ["a single line break is a break", "one\ntwo", "<p>one<br>two</p>\n"],
    [
      "fence with a known language: highlighted and labelled",
      "```python\nprint('hi')\n```",
      code(lang("python"), "hljs language-python", '<span class="hljs-built_in">print</span>(<span class="hljs-string">\'hi\'</span>)'),
    ],
    [
      "fence without a language: automatic detection, no label",
      "```\nx <b>\n```",
      code("", "hljs", '<span class="hljs-attribute">x</span> &lt;<span class="hljs-selector-tag">b</span>&gt;'),
    ],
    ["plain text fence: escaped only", "```text\nplain <i>\n```", code(lang("text"), "hljs language-text", "plain &lt;i&gt;")],
    [
      "a language name with markup is neither labelled nor put into the class",
      '```weird"><script>\nx\n```',
      code("", "hljs", '<span class="hljs-attribute">x</span>'),
    ],
    [
      "resumed-session box, inner text trimmed",
      "[Resumed Session]\n  **x**  \n[/Resumed Session]\nafter",
      '<div class="md-resumed"><div class="md-resumed-head">↻ Сжатая сессия</div><p><strong>x</strong></p>\n</div>\n<p>after</p>\n',
    ],
    [
      "absolute link: new window, no opener, no referrer",
      "[abs](https://example.com/a)",
      '<p><a href="https://example.com/a" target="_blank" rel="noopener noreferrer">abs</a></p>\n',
    ],
    ["relative link stays in place", "[rel](/docs/x)", '<p><a href="/docs/x">rel</a></p>\n'],
    ["script removed", "<script>alert(1)</script>ok", "ok"],
    ["iframe removed", '<iframe src="https://x"></iframe>', ""],
    ["javascript: address removed", "[js](javascript:alert(1))", "<p><a>js</a></p>\n"],
    ["on* attribute removed", "<img src=x onerror=alert(1)>", '<img src="x">'],
    [
      "raw link: own target and handlers replaced",
      '<a href="https://e.com" target="_self" onclick="x()">e</a>',
      '<p><a href="https://e.com" target="_blank" rel="noopener noreferrer">e</a></p>\n',
    ],
    ["download link", "[report.pdf](/api/v1/files/download/5)", download("/api/v1/files/download/5", "report.pdf")],
    ["download link text without markup", "[**bold**](https://h/files/download?id=1)", download("https://h/files/download?id=1", "bold", true)],
    ["download link without text", "[](/files/download/7)", download("/files/download/7", "Файл")],
  ])("%s", (_name, input, want) => {
    expect(renderMarkdown(input)).toBe(want);
  });

  it("streaming code is escaped, not highlighted", () => {
    expect(renderMarkdown("```python\nprint(1) < 2\n```", true)).toBe(code(lang("python"), "hljs language-python", "print(1) &lt; 2"));
  });

  // A streamed text block by block: the same HTML as rendered whole, at every length.
  it.each([
    ["paragraphs with breaks", "Первый абзац\nс переносом.\n\nВторой **жирный** абзац."],
    ["a table after a paragraph", "Итог:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nконец"],
    ["a loose list with a fence", "1. один\n\n2. два\n\n   ```js\n   x < 1\n   ```\n\n3. три"],
    ["a heading underlined later", "Заголовок\n---\nтекст"],
    ["a reference link defined below", "см. [доку][d]\n\n[d]: https://example.com/d\n"],
    ["unsafe markup", "<img src=x onerror=alert(1)>\n\n[js](javascript:alert(1))"],
    ["indented code across a blank line", "текст\n\n    код 1\n\n    код 2\n\nпосле"],
    ["a blockquote with a lazy line, then a list", "вступление\n\n> цитата\nленивая строка\n\n- один\n- два\n\n  продолжение\n\nконец"],
    ["a fence left open, then closed", "до\n\nещё\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\nпосле"],
    ["a list continued after blank lines", "до\n\nещё\n\n1. один\n\n2. два\n\n   ещё про два\n\nпосле\n\n- a\n\n  b"],
    ["a heading, a rule and a table between paragraphs", "# З\n\nтекст\n\n---\n\n| a |\n|---|\n| 1 |\n\nтекст\n===\n\nконец"],
  ])("streamed in blocks: %s", (_name, text) => {
    const reuse = new Map<string, string>();
    for (let n = 1; n <= text.length; n++) {
      const part = text.slice(0, n);
      expect(renderMarkdownBlocks(part, reuse)?.join("")).toBe(renderMarkdown(part, true));
    }
  });

  it("a growing text renders only its new and changed blocks; a resumed session box is left to the whole render", () => {
    const reuse = new Map<string, string>();
    renderMarkdownBlocks("один\n\nдва", reuse);
    reuse.forEach((_html, key) => reuse.set(key, `[${key.split("\u0000")[1]}]`));
    expect(renderMarkdownBlocks("один\n\nдва и три", reuse)).toEqual(["[один]", "[\n\n]", "<p>два и три</p>\n"]);
    expect(renderMarkdownBlocks("[Resumed Session]x[/Resumed Session]", reuse)).toBeNull();
  });
});

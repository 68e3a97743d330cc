// @vitest-environment jsdom
// A finished text is drawn at once with its code as plain text and highlighted in idle slices
// afterwards; the end state is the HTML of a render with highlighting, which a text drawn again
// then gets at once.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { clearServerBases, setServerBases } from "../../lib/server-base";
import { finishLater } from "./later";
import { Markdown } from "./Markdown";
import { PART_HTML, renderMarkdown } from "./render";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const roots: [Root, HTMLElement][] = [];
afterEach(() => {
  for (const [root, host] of roots.splice(0)) {
    act(() => root.unmount());
    host.remove();
  }
  clearServerBases();
});

function draw(node: React.ReactNode): { host: HTMLElement; root: Root } {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  roots.push([root, host]);
  act(() => root.render(node));
  return { host, root };
}

const md = (host: HTMLElement) => host.querySelector(".md")!.innerHTML;

// The HTML of a fresh render with highlighting (under another server base, so that nothing the
// page remembered answers for it; the texts here hold no images, on which the base bears).
function freshRender(text: string): string {
  setServerBases("http://127.0.0.1:1");
  const html = renderMarkdown(text);
  clearServerBases();
  return html;
}

// A frame at a time, until a few frames draw no further part.
async function allFrames(host: HTMLElement): Promise<void> {
  const parts = () => host.querySelectorAll(".md-part").length;
  for (let still = 0, last = parts(); still < 3; still = parts() === last ? still + 1 : 0, last = parts()) {
    await act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));
  }
}

const nonce = () => Math.random().toString(36).slice(2);

describe("a finished text", () => {
  it.each([
    ["a named language", (n: string) => `Код ${n}:\n\n\`\`\`js\nconst x = "${n}";\n\`\`\`\n\nи ещё:\n\n\`\`\`python\nprint(1)\n\`\`\``],
    ["automatic detection", (n: string) => `\`\`\`\nSELECT a FROM t WHERE b = '${n}';\n\`\`\``],
    ["a folded block", (n: string) => `\`\`\`js\n${Array.from({ length: 600 }, (_, i) => `let v${i} = "${n}";`).join("\n")}\n\`\`\``],
    ["a resumed session box with code", (n: string) => `[Resumed Session]\`\`\`js\nlet a = "${n}";\n\`\`\`[/Resumed Session]после`],
  ])("%s: drawn with plain code, then highlighted; drawn again, highlighted at once", (_name, make) => {
    const text = make(nonce());
    const { host } = draw(<Markdown text={text} />);
    expect(md(host)).toBe(renderMarkdown(text, true));
    act(() => finishLater());
    const want = freshRender(text);
    expect(md(host)).toBe(want);
    expect(want).toContain("hljs-");

    const again = draw(<Markdown text={text} />);
    expect(md(again.host)).toBe(want);
  });

  it("at the end of its stream takes the streamed blocks and comes out as a render with highlighting", () => {
    const n = nonce();
    const text = `Абзац ${n}\n\n\`\`\`js\nlet a = 1;\n\`\`\`\n\n| a |\n|---|\n| ${n} |\n\nконец`;
    const streamed = draw(<Markdown text={text.slice(0, text.length - 3)} streaming />);
    act(() => streamed.root.render(<Markdown text={text} streaming />));
    const { host } = draw(<Markdown text={text} />);
    expect(md(host)).toBe(renderMarkdown(text, true));
    act(() => finishLater());
    expect(md(host)).toBe(freshRender(text));
  });

  it("a block unfolded before its turn stays unfolded; what is remembered is the folded render", () => {
    const text = `\`\`\`js\n${Array.from({ length: 600 }, (_, i) => `let w${i} = "${nonce()}";`).join("\n")}\n\`\`\``;
    const { host } = draw(<Markdown text={text} />);
    act(() => host.querySelector<HTMLButtonElement>("button.md-code-more")!.click());
    const unfolded = md(host);
    expect(host.querySelector("template")).toBeNull();
    act(() => finishLater());
    expect(md(host)).toBe(unfolded);
    expect(md(draw(<Markdown text={text} />).host)).toBe(freshRender(text));
  });

  it("an unmounted text leaves nothing to do and remembers nothing", () => {
    const text = `\`\`\`js\nlet gone = "${nonce()}";\n\`\`\``;
    const [root, host] = (draw(<Markdown text={text} />), roots.pop()!);
    act(() => root.unmount());
    host.remove();
    act(() => finishLater());
    expect(md(draw(<Markdown text={text} />).host)).toBe(renderMarkdown(text, true));
  });

  it("a long text at the end of its stream is drawn a part at a time, its end first, and comes out whole", async () => {
    const n = nonce();
    const paragraphs = Array.from({ length: 400 }, (_, i) => `Абзац ${i} ${n} с **разметкой** и \`кодом\`. `.repeat(8));
    const text = `${paragraphs.join("\n\n")}\n\n\`\`\`js\nlet end = "${n}";\n\`\`\`\n\nПоследний абзац ${n}`;
    expect(renderMarkdown(text, true).length).toBeGreaterThan(4 * PART_HTML);
    draw(<Markdown text={text} streaming />);
    const { host } = draw(<Markdown text={text} />);
    const parts = () => host.querySelectorAll(".md-part").length;
    expect(parts()).toBe(1);
    expect(host.textContent).toContain(`Последний абзац ${n}`);
    expect(host.textContent).not.toContain("Абзац 0 ");
    await allFrames(host);
    expect(parts()).toBeGreaterThan(4);
    // Drawn whole, its code block is highlighted (in idle slices, some perhaps already run).
    const joined = () => Array.from(host.querySelectorAll(".md-part"), (p) => p.innerHTML).join("");
    act(() => finishLater());
    const want = freshRender(text);
    expect(joined()).toBe(want);
    // Drawn again: highlighted, and again a part at a time.
    const again = draw(<Markdown text={text} />).host;
    expect(again.querySelectorAll(".md-part")).toHaveLength(1);
    await allFrames(again);
    expect(Array.from(again.querySelectorAll(".md-part"), (p) => p.innerHTML).join("")).toBe(want);
  });
  it.each([
    ["paragraphs", (n: string) => Array.from({ length: 400 }, (_, i) => `Абзац ${i} ${n} с **разметкой** и \`кодом\`. `.repeat(8)).join("\n\n")],
    // A list and a fence that run over a piece's end, and a blank line inside the fence.
    [
      "a long list and a long fence",
      (n: string) =>
        `Начало ${n}\n\n${Array.from({ length: 500 }, (_, i) => `- пункт ${i} ${"слово ".repeat(12)}\n\n  продолжение ${i}`).join("\n\n")}\n\n\`\`\`js\n${Array.from({ length: 3000 }, (_, i) => `let v${i} = "${n}";\n\n`).join("")}\`\`\`\n\n${Array.from({ length: 900 }, (_, i) => `После кода ${i} ${n}. `.repeat(10)).join("\n\n")}`,
    ],
  ])("a long text from the history (%s) is drawn a part at a time from its start and comes out whole", { timeout: 20_000 }, async (_, make) => {
    const n = nonce();
    const text = `${make(n)}\n\nПоследний абзац ${n}`;
    expect(text.length).toBeGreaterThan(3 * PART_HTML);
    const { host } = draw(<Markdown text={text} />);
    const parts = () => host.querySelectorAll(".md-part").length;
    expect(parts()).toBe(1);
    expect(host.textContent).not.toContain(`Последний абзац ${n}`);
    // The rest is rendered in idle slices and drawn a part at a time.
    while (!host.textContent?.includes(`Последний абзац ${n}`)) await act(() => new Promise<void>((r) => setTimeout(r, 5)));
    expect(parts()).toBeGreaterThan(2);
    act(() => finishLater());
    const want = freshRender(text);
    expect(Array.from(host.querySelectorAll(".md-part"), (p) => p.innerHTML).join("")).toBe(want);
    // Drawn again: as it was, from what was remembered.
    const again = draw(<Markdown text={text} />).host;
    await allFrames(again);
    expect(Array.from(again.querySelectorAll(".md-part"), (p) => p.innerHTML).join("")).toBe(want);
  });
});

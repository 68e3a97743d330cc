// Work on rendered Markdown that can wait for the page to be idle: the highlighting of code
// blocks drawn first as escaped text. The work is a stack of step generators run in short
// slices, the one started last first (the newest message, the one in view at the bottom), so
// that no task of the page's only thread runs long.
import { highlightSteps } from "./highlight";

export const SLICE_MS = 8;

const stack: Generator<void, void>[] = [];
let scheduled = false;

type IdleWindow = { requestIdleCallback?: (fn: () => void, opts?: { timeout: number }) => number };

function schedule(): void {
  if (scheduled || stack.length === 0) return;
  scheduled = true;
  const w = window as IdleWindow;
  if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(runSlice, { timeout: 500 });
  else setTimeout(runSlice, 0);
}

function runSlice(): void {
  scheduled = false;
  const start = performance.now();
  while (stack.length > 0 && performance.now() - start < SLICE_MS) {
    const work = stack[stack.length - 1];
    if (work.next().done) stack.splice(stack.lastIndexOf(work), 1);
  }
  schedule();
}

// Runs the steps in idle slices; the returned function drops what is left of them.
export function later(steps: Generator<void, void>): () => void {
  stack.push(steps);
  schedule();
  return () => {
    const i = stack.indexOf(steps);
    if (i >= 0) stack.splice(i, 1);
  };
}

// Runs every waiting step now (a test's way to see the end state).
export function finishLater(): void {
  while (stack.length > 0) runSlice();
}

interface Block {
  code: Element;
  text: string;
  lang: string;
  size: number;
}

function codeBlocks(root: Element | DocumentFragment): Block[] {
  return Array.from(root.querySelectorAll(".md-code"), (block) => {
    const code = block.querySelector(":scope > pre > code");
    if (!code) return null;
    const rest = block.querySelector<HTMLTemplateElement>(":scope > template.md-code-rest");
    const text = code.textContent ?? "";
    const lang = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1] ?? "";
    return { code, text, lang, size: text.length + (rest?.content.textContent?.length ?? 0) };
  }).filter((b): b is Block => b !== null);
}

// Highlights the code blocks of `root` (drawn with their code escaped, as a streamed render
// draws them) in idle slices, and gives `done` a copy of `root` as a render with highlighting
// draws it (nothing the user did meanwhile, an unfolded block or a shown image, is in it). A block whose text changed meanwhile (unfolded) is left as it is.
export function highlightLater(root: Element, done: (copy: Element) => void): () => void {
  const copy = root.cloneNode(true) as Element;
  const live = codeBlocks(root);
  const kept = codeBlocks(copy);
  function* steps(): Generator<void, void> {
    for (let i = 0; i < live.length; i++) {
      const { code, text, lang, size } = live[i];
      const html = yield* highlightSteps(text, lang, false, size);
      if (code.textContent === text) code.innerHTML = html;
      kept[i].code.innerHTML = html;
      yield;
    }
    done(copy);
  }
  return later(steps());
}

// Highlighting spread over steps gives the HTML of highlighting in one go: automatic detection
// one language at a time, and known languages in parts cut where nothing is open.
import hljs from "highlight.js/lib/core";
import { describe, expect, it } from "vitest";
import { highlightCode, highlightSteps } from "./highlight";

function run(steps: Generator<void, string>): { html: string; steps: number } {
  let n = 0;
  for (;;) {
    const s = steps.next();
    if (s.done) return { html: s.value, steps: n };
    n++;
  }
}

const SNIPPETS: [string, string][] = [
  ["javascript", "const x = `a ${1 + 2}\nb`; /* several\nlines */ function f(a) { return a < 2 ? 'x' : \"y\"; }\n"],
  ["python", 'def f(a):\n    """a doc\n    string"""\n    return [i for i in range(a) if i % 2]  # note\n'],
  ["bash", 'for f in *.txt; do\n  echo "$f" | grep -c \'x\' > /dev/null && cat <<EOF\nbody $f\nEOF\ndone\n'],
  ["cpp", "#include <vector>\ntemplate <class T> T f(T a) {\n  /* a\n  comment */ return a * 2; // x\n}\nR\"(raw\nstring)\";\n"],
  ["sql", "SELECT a, b FROM t WHERE c = 'x\ny' -- note\n  AND d IN (1, 2);\n"],
  ["xml", '<root a="1">\n  <!-- a\n  comment -->\n  <b>text &amp; more</b>\n</root>\n'],
  ["json", '{"a": [1, 2, {"b": "c\\nd"}],\n "e": null}\n'],
];

describe("highlighting in steps", () => {
  it.each(SNIPPETS)("automatic detection of %s: the choice and HTML of highlightAuto", (_lang, code) => {
    const mine = run(highlightSteps(code, "", false));
    expect(mine.steps).toBeGreaterThan(10);
    expect(mine.html).toBe(hljs.highlightAuto(code).value);
  });

  it("automatic detection of words alone, and of nothing, is the escaped text as highlightAuto gives it", () => {
    for (const text of ["просто 'слова' & <знаки>", ""]) expect(highlightCode(text, "", false)).toBe(hljs.highlightAuto(text).value);
  });

  it.each(SNIPPETS)("%s in small parts: the HTML of one highlight of the whole", (lang, code) => {
    const whole = code.repeat(40);
    const mine = run(highlightSteps(whole, lang, false, whole.length, 100));
    expect(mine.steps).toBeGreaterThan(5);
    expect(mine.html).toBe(hljs.highlight(whole, { language: lang, ignoreIllegals: true }).value);
  });

  it("an open comment longer than a part is highlighted as one", () => {
    const code = `/*${"\nstill the comment".repeat(50)}\n*/\nconst a = 1;\n`.repeat(3);
    expect(run(highlightSteps(code, "javascript", false, code.length, 64)).html).toBe(hljs.highlight(code, { language: "javascript", ignoreIllegals: true }).value);
  });
});

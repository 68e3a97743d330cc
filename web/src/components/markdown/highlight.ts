// Syntax highlighting of fenced code: only the languages below are registered, so the page
// carries no more of the highlighter than it uses.
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import dart from "highlight.js/lib/languages/dart";
import diff from "highlight.js/lib/languages/diff";
import dockerfile from "highlight.js/lib/languages/dockerfile";
import elixir from "highlight.js/lib/languages/elixir";
import erlang from "highlight.js/lib/languages/erlang";
import go from "highlight.js/lib/languages/go";
import graphql from "highlight.js/lib/languages/graphql";
import ini from "highlight.js/lib/languages/ini";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import kotlin from "highlight.js/lib/languages/kotlin";
import lua from "highlight.js/lib/languages/lua";
import makefile from "highlight.js/lib/languages/makefile";
import markdown from "highlight.js/lib/languages/markdown";
import nginx from "highlight.js/lib/languages/nginx";
import objectivec from "highlight.js/lib/languages/objectivec";
import perl from "highlight.js/lib/languages/perl";
import php from "highlight.js/lib/languages/php";
import powershell from "highlight.js/lib/languages/powershell";
import protobuf from "highlight.js/lib/languages/protobuf";
import python from "highlight.js/lib/languages/python";
import r from "highlight.js/lib/languages/r";
import ruby from "highlight.js/lib/languages/ruby";
import rust from "highlight.js/lib/languages/rust";
import scala from "highlight.js/lib/languages/scala";
import scss from "highlight.js/lib/languages/scss";
import shell from "highlight.js/lib/languages/shell";
import sql from "highlight.js/lib/languages/sql";
import swift from "highlight.js/lib/languages/swift";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

const LANGUAGES = {
  bash, c, cpp, csharp, css, dart, diff, dockerfile, elixir, erlang, go, graphql, ini, java,
  javascript, json, kotlin, lua, makefile, markdown, nginx, objectivec, perl, php, powershell,
  protobuf, python, r, ruby, rust, scala, scss, shell, sql, swift, typescript, xml, yaml,
};
// Registering builds every language's grammar; it waits for the first code block, so that the
// page's start does not pay for it.
let registered = false;
function registerLanguages(): void {
  if (registered) return;
  registered = true;
  for (const [name, language] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, language);
  hljs.registerAliases(["objective-c"], { languageName: "objectivec" });
}

const PLAIN = new Set(["text", "plain", "plaintext"]);

// Highlighting costs time in proportion to the code (automatic detection tries every language),
// all of it in one task on the page's only thread: beyond these sizes, in characters, code is
// shown as escaped text.
export const AUTO_DETECT_LIMIT = 20 * 1024;
export const NAMED_LIMIT = 200 * 1024;

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
}

// The inner HTML of a code block: escaped only while streaming, for plain text, or beyond the
// limits above; highlighted with the named language when it is known; otherwise with automatic
// detection. `size` is the size the limits are taken on (the whole block when only a part of it
// is shown).
export function highlightCode(code: string, lang: string, streaming: boolean, size = code.length): string {
  const steps = highlightSteps(code, lang, streaming, size);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

// Code of a known language is highlighted in parts of about this many characters, each cut at a
// line break where the language's state is back at its top (nothing open that the next part
// would continue), so that each part alone gives the HTML the whole would.
export const PART_CHARS = 16 * 1024;

// highlightCode as steps: the generator stops after each unit of work (one language tried by
// automatic detection, one part of the code), so that a caller can spread a block over several
// tasks; its value is the same HTML highlightCode gives.
export function* highlightSteps(code: string, lang: string, streaming: boolean, size = code.length, part = PART_CHARS): Generator<void, string> {
  const name = lang.toLowerCase();
  if (streaming || PLAIN.has(name)) return escapeHtml(code);
  registerLanguages();
  if (name !== "" && hljs.getLanguage(name)) {
    if (size > NAMED_LIMIT) return escapeHtml(code);
    return yield* namedSteps(code, name, part);
  }
  if (size > AUTO_DETECT_LIMIT) return escapeHtml(code);
  return yield* autoSteps(code);
}

function* namedSteps(code: string, name: string, part: number): Generator<void, string> {
  if (code.length <= part) return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
  // The language's top state, as a highlight of nothing ends in.
  const top = hljs.highlight("", { language: name, ignoreIllegals: true })._top;
  let html = "";
  let from = 0;
  let want = part;
  while (from < code.length) {
    const cut = code.indexOf("\n", from + want);
    const end = cut < 0 ? code.length : cut + 1;
    const r = hljs.highlight(code.slice(from, end), { language: name, ignoreIllegals: true });
    if (end === code.length || r._top === top) {
      html += r.value;
      from = end;
      want = part;
    } else {
      want *= 2; // something still open at the cut: a longer part
    }
    if (from < code.length) yield;
  }
  return html;
}

// hljs.highlightAuto one language at a time: the same candidates, the same order and the same
// choice (the highest relevance; on a tie the base language over its superset, else the first).
function* autoSteps(code: string): Generator<void, string> {
  const results: { language?: string; relevance: number; value: string }[] = [hljs.highlightAuto(code, [])];
  for (const language of hljs.listLanguages()) {
    if (!hljs.autoDetection(language)) continue;
    yield;
    results.push(hljs.highlight(code, { language, ignoreIllegals: false }));
  }
  results.sort((a, b) => {
    if (a.relevance !== b.relevance) return b.relevance - a.relevance;
    if (a.language && b.language) {
      if (hljs.getLanguage(a.language)?.supersetOf === b.language) return 1;
      if (hljs.getLanguage(b.language)?.supersetOf === a.language) return -1;
    }
    return 0;
  });
  return results[0].value;
}

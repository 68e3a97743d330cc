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
  const name = lang.toLowerCase();
  if (streaming || PLAIN.has(name)) return escapeHtml(code);
  registerLanguages();
  if (name !== "" && hljs.getLanguage(name)) {
    return size <= NAMED_LIMIT ? hljs.highlight(code, { language: name, ignoreIllegals: true }).value : escapeHtml(code);
  }
  return size <= AUTO_DETECT_LIMIT ? hljs.highlightAuto(code).value : escapeHtml(code);
}

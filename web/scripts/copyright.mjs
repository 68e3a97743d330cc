// Writes the Debian copyright file of the package (machine-readable format 1.0) to standard
// output: the program's own stanza, then one for every package of the page's production
// dependencies (from package-lock.json), since the page's script carries their code, then the
// stanzas of the libraries compiled into the program (packaging/copyright-libraries). Each
// stanza names the package's copyright lines and carries its licence text in full, except a
// licence whose text Debian keeps in /usr/share/common-licenses, which is referred to there.
//   node scripts/copyright.mjs > copyright
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const LICENCE_FILES = ["LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE", "license", "LICENSE-MPL"];

// Continuation lines of a field: indented by one space, an empty line written as " .".
const indent = (text) =>
  text
    .replace(/\r\n?/g, "\n")
    .trim()
    .split("\n")
    .map((l) => (l.trim() === "" ? " ." : ` ${l.trimEnd()}`))
    .join("\n");

function copyrightLines(text, pkg) {
  const lines = text.split(/\r?\n/).map((l) => l.trim());
  const found = lines.filter((l) => /^copyright\b/i.test(l) && /(\d{4}|\(c\)|©)/i.test(l));
  if (found.length > 0) return found.map((l) => l.replace(/^copyright\s*(\(c\)|©)?\s*/i, ""));
  const author = typeof pkg.author === "string" ? pkg.author : pkg.author?.name;
  return [author || `the ${pkg.name} authors`];
}

// Licences whose full text every Debian system has.
const COMMON_LICENCES = new Set(["Apache-2.0", "MPL-2.0", "GPL-2", "GPL-3", "LGPL-2.1", "LGPL-3"]);

// The licence field's body: a reference when Debian has every text the expression names,
// otherwise the package's own licence files.
function licenceBody(licence, text) {
  const names = licence.split(/ or /i).map((n) => n.trim());
  if (!names.every((n) => COMMON_LICENCES.has(n))) return indent(text);
  const where = names.map((n) => `/usr/share/common-licenses/${n}`).join(" and\n");
  return indent(`On Debian systems the full text${names.length > 1 ? "s are" : " is"} in\n${where}.`);
}

// Type-only packages bring no code into the script.
const shipped = (path) => !path.startsWith("node_modules/@types/");

const lock = JSON.parse(readFileSync(join(web, "package-lock.json"), "utf8"));
const stanzas = [];
for (const [path, entry] of Object.entries(lock.packages)) {
  if (path === "" || entry.dev || !shipped(path)) continue;
  const dir = join(web, path);
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const files = LICENCE_FILES.map((f) => join(dir, f)).filter(existsSync);
  if (files.length === 0) throw new Error(`${pkg.name}: no licence file`);
  const text = files.map((f) => readFileSync(f, "utf8")).join("\n\n");
  const licence = String(pkg.license ?? entry.license ?? "")
    .replace(/^\((.*)\)$/, "$1")
    .replace(/ OR /g, " or ");
  if (licence === "") throw new Error(`${pkg.name}: no licence named`);
  stanzas.push(
    [
      `Files: web/${path}/*`,
      `Copyright: ${indent(copyrightLines(text, pkg).join("\n")).slice(1)}`,
      `License: ${licence}`,
      licenceBody(licence, text),
      `Comment: ${pkg.name} ${pkg.version}, part of the page's script.`,
    ].join("\n"),
  );
}

const libraries = readFileSync(join(web, "../packaging/copyright-libraries"), "utf8").trimEnd();

const own = [
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
  "Upstream-Name: dozerezad-odududa",
  "Upstream-Contact: Dozerezad Odududa <odududa@dozerezad.org>",
  "Source: https://dozerezad.org/odududa/",
  "Comment: The program embeds its page, one script built with the packages named first",
  " below, and carries the libraries named after them, compiled or linked in.",
  "",
  "Files: *",
  "Copyright: the Dozerezad Odududa developers",
  "License: proprietary",
  " All rights reserved. This program is not free software: it may be used as",
  " distributed, and neither copied, modified nor redistributed without the",
  " written permission of the Dozerezad Odududa developers.",
].join("\n");
process.stdout.write([own, ...stanzas, libraries].join("\n\n") + "\n");

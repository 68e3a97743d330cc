import { describe, expect, it } from "vitest";
import { buildTree, fileIcon, fileKind, foldersAbove, readEntries, targetFolder, type TreeNode, type WorkspaceEntry } from "./tree";

const dir = (path: string): WorkspaceEntry => ({ name: path.split("/").pop()!, path, is_dir: true });
const file = (path: string): WorkspaceEntry => ({ name: path.split("/").pop()!, path, is_dir: false });
// The tree as nested paths, to compare shapes in one line.
const shape = (nodes: TreeNode[]): unknown[] => nodes.map((n) => (n.is_dir ? { [n.path]: shape(n.children) } : n.path));

describe("tree", () => {
  it.each([
    ["nested folders, files before folders at each level", [dir("a"), dir("a/b"), file("a/b/c.txt"), file("a/x.md"), file("top.txt")], ["top.txt", { a: ["a/x.md", { "a/b": ["a/b/c.txt"] }] }]],
    ["a file listed before its folder", [file("docs/r.txt"), dir("docs")], [{ docs: ["docs/r.txt"] }]],
    ["a file whose folder is not listed goes to the top", [file("a/b.txt"), dir("c")], ["a/b.txt", { c: [] }]],
    ["a folder whose parent is not listed goes to the top", [dir("x/y"), file("x/y/z")], [{ "x/y": ["x/y/z"] }]],
    ["names with spaces and non-ASCII", [dir("мои файлы"), file("мои файлы/отчёт 1.md"), file("émoji 😀.txt")], ["émoji 😀.txt", { "мои файлы": ["мои файлы/отчёт 1.md"] }]],
    ["empty", [], []],
  ])("%s", (_name, entries, want) => {
    expect(shape(buildTree(entries))).toEqual(want);
  });

  it("reads the server's entries loosely", () => {
    expect(readEntries({ entries: [{ path: "a/b.txt", size: 3 }, { name: "x" }, 5] })).toEqual([{ name: "b.txt", path: "a/b.txt", is_dir: false, size: 3 }]);
    expect(readEntries(null)).toEqual([]);
  });
});

describe("file kinds and icons", () => {
  it.each([
    ["photo.PNG", undefined, "image", "🖼️"],
    ["blob", "image/webp", "image", "📎"],
    ["readme.md", undefined, "markdown", "📝"],
    ["notes.markdown", "text/markdown", "markdown", "📝"],
    ["data.json", "application/json", "text", "⚙️"],
    ["main.go", "text/x-go", "text", "💻"],
    ["Makefile", undefined, "text", "📎"],
    ["log", "text/plain", "text", "📄"],
    ["archive.tar.gz", "application/gzip", "other", "📦"],
    ["report.pdf", "application/pdf", "other", "📑"],
    ["table.csv", "text/csv", "text", "📊"],
    ["x.bin", "application/octet-stream", "other", "📎"],
  ])("%s (%s) is %s with %s", (name, mime, kind, icon) => {
    expect(fileKind(name, mime)).toBe(kind);
    expect(fileIcon(name, mime)).toBe(icon);
  });

  it("target folder and folders above", () => {
    expect(targetFolder([])).toBe("");
    expect(targetFolder(["b", "a"])).toBe("b");
    expect(foldersAbove("a/b/c.txt")).toEqual(["a", "a/b"]);
    expect(foldersAbove("c.txt")).toEqual([]);
  });
});

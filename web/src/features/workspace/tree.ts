// The agent's workspace as a tree, the kind of a file (how it is previewed) and its icon.
export interface WorkspaceEntry {
  name: string;
  path: string;
  is_dir: boolean;
  mime_type?: string;
  size?: number;
}

export interface TreeNode {
  name: string;
  path: string;
  is_dir: boolean;
  mime_type?: string;
  size?: number;
  children: TreeNode[];
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

// The server's `entries`, read loosely: entries without a text path are dropped.
export function readEntries(v: unknown): WorkspaceEntry[] {
  const list = isObj(v) && Array.isArray(v.entries) ? v.entries : [];
  return list.filter((e): e is Obj => isObj(e) && typeof e.path === "string" && e.path !== "").map((e) => ({
    name: typeof e.name === "string" && e.name !== "" ? e.name : baseName(e.path as string),
    path: e.path as string,
    is_dir: e.is_dir === true,
    ...(typeof e.mime_type === "string" && e.mime_type !== "" ? { mime_type: e.mime_type } : {}),
    ...(typeof e.size === "number" ? { size: e.size } : {}),
  }));
}

export const baseName = (path: string): string => path.slice(path.lastIndexOf("/") + 1);
const parentOf = (path: string): string => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");

// Files go into the folder named by their path up to the last "/" when that folder is listed,
// else to the top level; then folders, in entry order, the same way. So at every level the
// files come first, in entry order, then the folders.
export function buildTree(entries: WorkspaceEntry[]): TreeNode[] {
  const folders = new Map<string, TreeNode>();
  for (const e of entries) if (e.is_dir) folders.set(e.path, { ...e, children: [] });
  const top: TreeNode[] = [];
  const place = (node: TreeNode) => {
    const parent = folders.get(parentOf(node.path));
    (parent && parent !== node ? parent.children : top).push(node);
  };
  for (const e of entries) if (!e.is_dir) place({ ...e, children: [] });
  for (const e of entries) if (e.is_dir && folders.get(e.path)) place(folders.get(e.path)!);
  return top;
}

const IMAGE_EXT = new Set(["png", "jpg", "jpeg", "gif", "svg", "webp", "bmp", "ico"]);
const TEXT_TYPES = ["text/", "application/json", "application/xml", "application/javascript", "application/x-yaml"];

export const extensionOf = (name: string): string => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};

export type FileKind = "image" | "markdown" | "text" | "other";

export function fileKind(name: string, mime?: string): FileKind {
  const ext = extensionOf(name);
  if (IMAGE_EXT.has(ext) || mime?.startsWith("image/")) return "image";
  if (!mime || TEXT_TYPES.some((t) => mime.startsWith(t))) return ext === "md" || ext === "markdown" ? "markdown" : "text";
  return "other";
}

const ICONS: [string[], string][] = [
  [["md", "markdown"], "📝"],
  [["txt", "log", "cfg", "conf", "ini"], "📄"],
  [["json", "yaml", "yml", "toml", "xml"], "⚙️"],
  [["csv", "tsv"], "📊"],
  [[...IMAGE_EXT], "🖼️"],
  [["py", "js", "ts", "go", "rs", "java", "c", "cpp", "h", "sh", "bash", "zsh"], "💻"],
  [["zip", "tar", "gz", "bz2", "xz", "7z", "rar"], "📦"],
  [["pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx"], "📑"],
];

export function fileIcon(name: string, mime?: string): string {
  const ext = extensionOf(name);
  for (const [exts, icon] of ICONS) if (exts.includes(ext)) return icon;
  return mime?.startsWith("text/") || mime?.startsWith("application/json") ? "📄" : "📎";
}

// The folder that "Папка" and "Загрузить" act on: the first one expanded, else the root ("").
export const targetFolder = (expanded: string[]): string => expanded[0] ?? "";

// The folders above a path, outermost first: "a/b/c.txt" → ["a", "a/b"].
export function foldersAbove(path: string): string[] {
  const parts = path.split("/").slice(0, -1);
  return parts.map((_, i) => parts.slice(0, i + 1).join("/"));
}

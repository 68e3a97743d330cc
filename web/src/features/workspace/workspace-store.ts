// The data panel's state for one agent: the workspace tree, the expanded folders (in the order
// they were expanded), one file's preview, the folder-name input, uploads and deletion.
// Opening a file carries a number, so that a slow answer for a file opened before never
// replaces the newer one; an image's object address is released as soon as it is not shown.
import type { TransferDTO } from "../../lib/bridge/types";
import type { NoticeKind } from "../../lib/notifications";
import { SmallStore } from "../../lib/small-store";
import { fileKind, foldersAbove, readEntries, targetFolder, type WorkspaceEntry } from "./tree";

// A preview shows at most this many bytes of a text: drawing a text costs the page's renderer
// far more memory and time than holding it, and a long file is read better downloaded.
export const PREVIEW_BYTES = 1 << 20;

// The part of a text that fits in `bytes` bytes of UTF-8 (never half a character), or the
// whole text when it fits.
export function previewPart(text: string, bytes = PREVIEW_BYTES): string {
  if (text.length * 3 <= bytes) return text;
  const { read } = new TextEncoder().encodeInto(text, new Uint8Array(bytes));
  return read >= text.length ? text : text.slice(0, read);
}

export interface WorkspaceApi {
  tree(): Promise<unknown>;
  readFile(path: string): Promise<string>;
  readBlob(path: string): Promise<Blob>;
  mkdir(path: string): Promise<unknown>;
  // `progress` hears how much of the file the host has sent, where the host streams it.
  upload(file: File, folder?: string, progress?: (p: { id: string; sent: number; total: number }) => void): Promise<unknown>;
  remove(path: string): Promise<unknown>;
  // The largest file the server says it takes, or null when it publishes none.
  uploadLimit(): Promise<number | null>;
}

// The host's streamed downloads: `start` answers null when the host streams nothing (the file is
// then read as a blob and saved by the page). `open` follows a browser host's address.
export interface WorkspaceTransfers {
  start(path: string, name: string): Promise<TransferDTO> | null;
  progress(id: string, seenDone: number, seenState: string): Promise<TransferDTO>;
  cancel(id: string): Promise<void>;
  open(url: string, name: string): void;
  errorText(t: TransferDTO): string;
  // The downloads of this workspace the host has under way (they go on while the panel is
  // closed), each `path` the file's path in the workspace.
  running?(): Promise<TransferDTO[]>;
}

// A download under way, as its row and the preview show it.
export interface TransferView {
  id: string;
  state: TransferDTO["state"];
  done: number;
  total: number;
}

export const liveTransfer = (state: string) => state === "choosing" || state === "waiting" || state === "running";

export interface WorkspaceDeps {
  api: WorkspaceApi;
  transfers?: WorkspaceTransfers;
  notify: (kind: NoticeKind, message: string) => void;
  objectURL: { create(blob: Blob): string; revoke(url: string): void };
  save: (blob: Blob, name: string) => void;
  copy: (text: string) => Promise<boolean>;
}

export interface FolderInput {
  text: string;
  target: string; // "" for the root
}

export interface WorkspaceState {
  entries: WorkspaceEntry[];
  loading: boolean;
  // The last tree load failed: what failed and why ("" when the error had no text). The
  // listing it had is kept.
  loadError: { what: string; reason: string } | null;
  treeLoading: boolean; // a tree load is under way
  expanded: string[];
  selected: WorkspaceEntry | null;
  text: string | null; // what the preview shows: the first PREVIEW_BYTES of the file at most
  textSize: number | null; // the whole file's size in bytes when the text shown is only its start
  textType: string;
  imageURL: string | null;
  fileLoading: boolean;
  folderInput: FolderInput | null;
  deleteTarget: WorkspaceEntry | null;
  overwrite: WorkspaceEntry | null; // the file an upload would replace, until the user answers
  dragOver: string | null; // a folder's path, "" for the root
  uploading: boolean;
  // The file being uploaded where the host streams it: its transfer and how much has gone.
  uploadProgress: { name: string; id: string; sent: number; total: number } | null;
  // Why each file of the last upload failed, one line per file; empty after a clean one.
  uploadErrors: string[];
  // The downloads the host streams, by the file's path.
  transfers: Record<string, TransferView>;
}

export const TEXT = {
  treeFailed: "Не удалось загрузить список файлов",
  refreshFailed: "Не удалось обновить список файлов",
  fileFailed: "Не удалось загрузить файл",
  notFound: "Файл не найден в workspace агента",
  downloadFailed: "Ошибка при скачивании",
  downloadRunning: "Файл уже скачивается",
  downloaded: "Файл скачан",
  folderCreated: "Папка создана",
  folderFailed: "Не удалось создать папку",
  deleted: "Удалено",
  deleteFailed: "Не удалось удалить",
  pathCopied: "Путь скопирован",
  copyFailed: "Не удалось скопировать",
  uploadFailed: "не удалось загрузить",
};

// The limit a file is checked against before anything is sent when the server publishes none.
export const DEFAULT_UPLOAD_LIMIT = 32 << 20;

// A size in the units the user reads: a whole number of MiB as "32 МиБ", else as sizeText does.
export function limitText(bytes: number): string {
  if (bytes >= 1 << 20 && bytes % (1 << 20) === 0) return `${bytes / (1 << 20)} МиБ`;
  if (bytes >= 1024 && bytes % 1024 === 0) return `${bytes / 1024} КиБ`;
  return `${bytes} Б`;
}

export const tooLargeText = (name: string, limit: number) =>
  `Файл ${name} больше предела загрузки ${limitText(limit)} и не отправлен`;

const messageOf = (err: unknown, fallback: string): string =>
  err instanceof Error && err.message !== "" ? err.message : fallback;

const within = (path: string, folder: string) => path === folder || path.startsWith(`${folder}/`);

export class WorkspaceStore {
  private readonly store = new SmallStore<WorkspaceState>({
    entries: [],
    loading: true,
    loadError: null,
    treeLoading: false,
    expanded: [],
    selected: null,
    text: null,
    textSize: null,
    textType: "",
    imageURL: null,
    fileLoading: false,
    folderInput: null,
    deleteTarget: null,
    overwrite: null,
    dragOver: null,
    uploading: false,
    uploadProgress: null,
    uploadErrors: [],
    transfers: {},
  });
  private fileCounter = 0;
  private image: Blob | null = null;
  private pendingFocus: string | null = null;
  private overwriteAnswer: ((replace: boolean) => void) | null = null;
  private disposed = false;

  constructor(private readonly deps: WorkspaceDeps) {}

  subscribe = this.store.subscribe;

  getState = this.store.getState;
  private get state(): WorkspaceState {
    return this.store.getState();
  }

  set(patch: Partial<WorkspaceState>): void {
    this.store.set(patch);
  }

  // A failure is shown in the tree (with a way to try again), never as an empty workspace:
  // the entries of the last load that worked stay.
  async loadTree(refresh = false): Promise<void> {
    this.set({ treeLoading: true });
    try {
      this.set({ entries: readEntries(await this.deps.api.tree()), loadError: null });
    } catch (err) {
      const what = refresh || this.state.entries.length > 0 ? TEXT.refreshFailed : TEXT.treeFailed;
      this.set({ loadError: { what, reason: err instanceof Error ? err.message : "" } });
    } finally {
      this.set({ treeLoading: false, loading: false });
    }
    this.consumeFocus();
  }

  retryTree(): Promise<void> {
    return this.loadTree(this.state.entries.length > 0);
  }

  // A path to show, given by an attachment chip; taken as soon as the tree has loaded.
  focus(path: string): void {
    this.pendingFocus = path;
    if (!this.state.loading) this.consumeFocus();
  }

  private consumeFocus(): void {
    const path = this.pendingFocus;
    if (path === null) return;
    this.pendingFocus = null;
    const entry = this.state.entries.find((e) => !e.is_dir && e.path === path);
    if (!entry) {
      this.deps.notify("error", TEXT.notFound);
      return;
    }
    this.expand(...foldersAbove(path));
    void this.openFile(entry);
  }

  private expand(...paths: string[]): void {
    const add = paths.filter((p) => p !== "" && !this.state.expanded.includes(p));
    if (add.length > 0) this.set({ expanded: [...this.state.expanded, ...add] });
  }

  toggleFolder(path: string): void {
    const { expanded } = this.state;
    this.set({ expanded: expanded.includes(path) ? expanded.filter((p) => p !== path) : [...expanded, path] });
  }

  private releaseImage(): void {
    if (this.state.imageURL) this.deps.objectURL.revoke(this.state.imageURL);
    this.image = null;
    if (this.state.imageURL !== null) this.set({ imageURL: null });
  }

  async openFile(entry: WorkspaceEntry): Promise<void> {
    const n = ++this.fileCounter;
    this.releaseImage();
    this.set({ selected: entry, text: null, textSize: null, textType: "", fileLoading: true });
    const current = () => n === this.fileCounter;
    try {
      const kind = fileKind(entry.name, entry.mime_type);
      if (kind === "image") {
        const blob = await this.deps.api.readBlob(entry.path);
        if (!current()) return;
        this.image = blob;
        this.set({ imageURL: this.deps.objectURL.create(blob) });
      } else if (kind === "text" || kind === "markdown") {
        const text = await this.deps.api.readFile(entry.path);
        if (!current()) return;
        const part = previewPart(text);
        const textSize = part === text ? null : (entry.size ?? new Blob([text]).size);
        this.set({ text: part, textSize, textType: "text/plain" });
      }
    } catch (err) {
      if (current()) this.deps.notify("error", messageOf(err, TEXT.fileFailed));
    } finally {
      if (current()) this.set({ fileLoading: false });
    }
  }

  closePreview(): void {
    this.fileCounter++;
    this.releaseImage();
    this.set({ selected: null, text: null, textSize: null, textType: "", fileLoading: false });
  }

  // Escape inside the panel: closes the folder input, else the preview. False when neither
  // was open, so that the frame may act.
  escapeBack = (): boolean => {
    if (this.state.folderInput) {
      this.set({ folderInput: null });
      return true;
    }
    if (this.state.selected) {
      this.closePreview();
      return true;
    }
    return false;
  };

  async download(): Promise<void> {
    const entry = this.state.selected;
    if (!entry) return;
    const streamed = this.deps.transfers?.start(entry.path, entry.name) ?? null;
    if (streamed) {
      await this.follow(entry, streamed);
      return;
    }
    try {
      // The server's bytes, never the preview's text: a text read decodes what is not UTF-8
      // into replacement characters, so saving it would change the file.
      const blob = this.image ?? (await this.deps.api.readBlob(entry.path));
      this.deps.save(blob, entry.name);
    } catch (err) {
      this.deps.notify("error", messageOf(err, TEXT.downloadFailed));
    }
  }

  // A download the host streams, followed until it ends; a second click on a file that is
  // being downloaded is answered with the running transfer, which is only pointed at.
  private async follow(entry: WorkspaceEntry, started: Promise<TransferDTO>): Promise<void> {
    const t = this.deps.transfers!;
    let dto: TransferDTO;
    try {
      dto = await started;
    } catch (err) {
      this.deps.notify("error", messageOf(err, TEXT.downloadFailed));
      return;
    }
    if (dto.existing) {
      this.deps.notify("info", `${TEXT.downloadRunning}: ${entry.name}`);
      if (this.state.transfers[entry.path]?.id === dto.id) return; // followed since its first click
    } else if (dto.url) {
      t.open(dto.url, entry.name);
    }
    await this.watch(entry.path, entry.name, dto);
  }

  // Shows the downloads the host already runs for this workspace, as a panel opened again
  // must: their progress on the file and their cancel, followed until they end. A host that
  // cannot say shows none (nothing the user did failed).
  async resumeDownloads(): Promise<void> {
    const t = this.deps.transfers;
    if (!t?.running) return;
    let running: TransferDTO[];
    try {
      running = await t.running();
    } catch {
      return;
    }
    if (this.disposed) return;
    const fresh = running.filter((d) => liveTransfer(d.state) && this.state.transfers[d.path] === undefined);
    await Promise.all(fresh.map((d) => this.watch(d.path, d.name, d)));
  }

  // Follows the transfer of the file at `path` until it ends, its progress shown on the file.
  private async watch(path: string, name: string, started: TransferDTO): Promise<void> {
    const t = this.deps.transfers!;
    let dto = started;
    const show = (d: TransferDTO) => {
      const rest = { ...this.state.transfers };
      if (liveTransfer(d.state)) rest[path] = { id: d.id, state: d.state, done: d.done, total: d.total };
      else delete rest[path];
      this.set({ transfers: rest });
    };
    show(dto);
    while (liveTransfer(dto.state) && !this.disposed) {
      try {
        dto = await t.progress(dto.id, dto.done, dto.state);
      } catch (err) {
        show({ ...dto, state: "failed" });
        if (!this.disposed) this.deps.notify("error", messageOf(err, TEXT.downloadFailed));
        return;
      }
      if (!this.disposed) show(dto);
    }
    if (this.disposed) return;
    if (dto.state === "done") this.deps.notify("success", `${TEXT.downloaded}: ${name}`);
    if (dto.state === "failed") this.deps.notify("error", `${TEXT.downloadFailed}: ${t.errorText(dto) || name}`);
  }

  // Ends the download of the file at `path`; its row shows it until the host says it ended.
  async cancelDownload(path: string): Promise<void> {
    const view = this.state.transfers[path];
    if (!view || !this.deps.transfers) return;
    try {
      await this.deps.transfers.cancel(view.id);
    } catch (err) {
      this.deps.notify("error", messageOf(err, TEXT.downloadFailed));
    }
  }

  async copyPath(path: string): Promise<void> {
    const ok = await this.deps.copy(path);
    this.deps.notify(ok ? "success" : "error", ok ? TEXT.pathCopied : TEXT.copyFailed);
  }

  openFolderInput(): void {
    this.set({ folderInput: { text: "", target: targetFolder(this.state.expanded) } });
  }

  setFolderText(text: string): void {
    if (this.state.folderInput) this.set({ folderInput: { ...this.state.folderInput, text } });
  }

  cancelFolderInput(): void {
    this.set({ folderInput: null });
  }

  // The input closes and empties whether the folder was made or refused.
  async createFolder(): Promise<void> {
    const input = this.state.folderInput;
    if (!input) return;
    const name = input.text.trim();
    if (name === "") {
      this.set({ folderInput: null });
      return;
    }
    const path = input.target ? `${input.target}/${name}` : name;
    this.set({ folderInput: null });
    try {
      await this.deps.api.mkdir(path);
    } catch (err) {
      this.deps.notify("error", messageOf(err, TEXT.folderFailed));
      return;
    }
    this.expand(input.target);
    await this.loadTree(true);
    this.deps.notify("success", TEXT.folderCreated);
  }

  // Uploads the files one after the other into a folder ("" for the root); a failure is
  // counted and the rest go on. A file larger than the server's published limit (or, without
  // one, DEFAULT_UPLOAD_LIMIT) is refused before anything of it is sent. A file that would
  // replace one in the tree is sent only after the user agreed; one the user keeps is left out
  // of the counts. Each failure's reason stays in `uploadErrors` until the next upload.
  async upload(files: File[], folder: string): Promise<void> {
    if (files.length === 0 || this.state.uploading) return;
    this.set({ uploading: true, dragOver: null, uploadErrors: [] });
    const limit = await this.uploadLimit();
    let ok = 0;
    const errors: string[] = [];
    for (const file of files) {
      const path = folder === "" ? file.name : `${folder}/${file.name}`;
      const existing = this.state.entries.find((e) => !e.is_dir && e.path === path);
      if (file.size > limit) {
        errors.push(tooLargeText(file.name, limit));
        continue;
      }
      if (existing && !(await this.askOverwrite(existing))) continue;
      try {
        await this.deps.api.upload(file, folder === "" ? undefined : folder, (p) => this.set({ uploadProgress: { name: file.name, ...p } }));
        ok++;
      } catch (err) {
        errors.push(`${file.name}: ${messageOf(err, TEXT.uploadFailed)}`);
      } finally {
        this.set({ uploadProgress: null });
      }
    }
    const failed = errors.length;
    if (ok + failed === 0) {
      this.set({ uploading: false });
      return;
    }
    this.expand(folder);
    await this.loadTree(true);
    this.set({ uploading: false, uploadErrors: errors });
    if (failed === 0) this.deps.notify("success", `Загружено файлов: ${ok}`);
    else this.deps.notify("error", `Загружено: ${ok}, ошибок: ${failed}`);
  }

  // The server's published limit; a server that publishes none, or whose answer cannot be
  // read, gets the default.
  private async uploadLimit(): Promise<number> {
    try {
      const published = await this.deps.api.uploadLimit();
      return published !== null && Number.isSafeInteger(published) && published > 0 ? published : DEFAULT_UPLOAD_LIMIT;
    } catch {
      return DEFAULT_UPLOAD_LIMIT;
    }
  }

  // Ends the upload of the file being sent; the others of the same choice go on.
  async cancelUpload(): Promise<void> {
    const p = this.state.uploadProgress;
    if (!p || !this.deps.transfers) return;
    try {
      await this.deps.transfers.cancel(p.id);
    } catch (err) {
      this.deps.notify("error", messageOf(err, TEXT.uploadFailed));
    }
  }

  dismissUploadErrors(): void {
    this.set({ uploadErrors: [] });
  }

  private askOverwrite(entry: WorkspaceEntry): Promise<boolean> {
    return new Promise((resolve) => {
      this.overwriteAnswer = resolve;
      this.set({ overwrite: entry });
    });
  }

  // The answer to "Заменить?"; the first answer counts.
  answerOverwrite(replace: boolean): void {
    const answer = this.overwriteAnswer;
    if (!answer) return;
    this.overwriteAnswer = null;
    this.set({ overwrite: null });
    answer(replace);
  }

  askDelete(entry: WorkspaceEntry | null): void {
    this.set({ deleteTarget: entry });
  }

  // The entry leaves the tree only after the server confirmed; a preview of it (or of a file
  // inside a deleted folder) closes then.
  async confirmDelete(): Promise<void> {
    const entry = this.state.deleteTarget;
    if (!entry) return;
    try {
      await this.deps.api.remove(entry.path);
      const shown = this.state.selected;
      if (shown && within(shown.path, entry.path)) this.closePreview();
      this.set({ deleteTarget: null, expanded: this.state.expanded.filter((p) => !within(p, entry.path)) });
      await this.loadTree(true);
      this.deps.notify("success", TEXT.deleted);
    } catch (err) {
      this.set({ deleteTarget: null });
      this.deps.notify("error", messageOf(err, TEXT.deleteFailed));
    }
  }

  dispose(): void {
    this.disposed = true;
    this.answerOverwrite(false);
    this.fileCounter++;
    this.releaseImage();
  }
}

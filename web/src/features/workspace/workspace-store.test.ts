import { describe, expect, it } from "vitest";
import { ApiError } from "../../lib/api/error";
import type { WorkspaceEntry } from "./tree";
import type { TransferDTO } from "../../lib/bridge/types";
import { DEFAULT_UPLOAD_LIMIT, PREVIEW_BYTES, TEXT, WorkspaceStore, limitText, previewPart, type WorkspaceApi, type WorkspaceTransfers } from "./workspace-store";

const ENTRIES: WorkspaceEntry[] = [
  { name: "docs", path: "docs", is_dir: true },
  { name: "a b", path: "docs/a b", is_dir: true },
  { name: "план.md", path: "docs/a b/план.md", is_dir: false, mime_type: "text/markdown" },
  { name: "pic.png", path: "pic.png", is_dir: false, mime_type: "image/png" },
  { name: "x.bin", path: "x.bin", is_dir: false, mime_type: "application/octet-stream" },
];

// A host that streams downloads: each progress call waits for the test to answer it.
function fakeTransfers() {
  const calls: string[] = [];
  const pending: ((t: TransferDTO) => void)[] = [];
  const transfers: WorkspaceTransfers = {
    start: (path, name) => (calls.push(`start ${path} ${name}`), Promise.resolve(dto({ path, name }))),
    progress: (id, done, state) => (calls.push(`progress ${id} ${done} ${state}`), new Promise((r) => pending.push(r))),
    cancel: async (id) => void calls.push(`cancel ${id}`),
    open: (url, name) => void calls.push(`open ${url} ${name}`),
    errorText: (t) => `why: ${t.error}`,
  };
  const answer = async (over: Partial<TransferDTO>) => {
    for (let i = 0; i < 10 && pending.length === 0; i++) await Promise.resolve();
    pending.shift()!(dto(over));
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  return { transfers, calls, answer };
}

const dto = (over: Partial<TransferDTO>): TransferDTO => ({
  id: "t1", path: "", name: "", state: "running", done: 0, total: 100, error: "", url: "", existing: false, ...over,
});

function setup(over: Partial<WorkspaceApi> = {}, transfers?: WorkspaceTransfers) {
  const calls: string[] = [];
  const notices: string[] = [];
  const urls = { live: new Set<string>(), made: 0 };
  const saved: { name: string; type: string; blob: Blob }[] = [];
  const api: WorkspaceApi = {
    tree: async () => (calls.push("tree"), { entries: ENTRIES }),
    readFile: async (p) => (calls.push(`read ${p}`), `text of ${p}`),
    readBlob: async (p) => (calls.push(`blob ${p}`), new Blob(["png"], { type: "image/png" })),
    mkdir: async (p) => (calls.push(`mkdir ${p}`), {}),
    upload: async (f, folder) => (calls.push(`upload ${f.name} ${folder ?? "(root)"}`), {}),
    remove: async (p) => (calls.push(`delete ${p}`), {}),
    uploadLimit: async () => (calls.push("limit"), null),
    ...over,
  };
  const store = new WorkspaceStore({
    api,
    transfers,
    notify: (kind, message) => notices.push(`${kind}: ${message}`),
    objectURL: {
      create: () => {
        const u = `blob:${++urls.made}`;
        urls.live.add(u);
        return u;
      },
      revoke: (u) => urls.live.delete(u),
    },
    save: (blob, name) => saved.push({ name, type: blob.type, blob }),
    copy: async () => true,
  });
  return { store, calls, notices, urls, saved };
}

const file = (name: string) => new File([name], name);
const entry = (path: string) => ENTRIES.find((e) => e.path === path)!;

describe("workspace panel", () => {
  it("a slow image opened before a text never replaces it, and its address is never left live", async () => {
    let answerImage!: () => void;
    const { store, urls } = setup({ readBlob: () => new Promise((r) => (answerImage = () => r(new Blob(["x"])))) });
    await store.loadTree();
    const image = store.openFile(entry("pic.png"));
    await store.openFile(entry("docs/a b/план.md"));
    answerImage();
    await image;
    expect(store.getState()).toMatchObject({ text: "text of docs/a b/план.md", imageURL: null, fileLoading: false });
    expect(store.getState().selected?.path).toBe("docs/a b/план.md");
    expect(urls.live.size).toBe(0);
  });

  it("an image's address is released when another file opens, the preview closes or the panel goes", async () => {
    const { store, urls } = setup();
    await store.loadTree();
    for (const leave of [() => store.openFile(entry("x.bin")), () => store.closePreview(), () => store.dispose()]) {
      await store.openFile(entry("pic.png"));
      expect(urls.live.size).toBe(1);
      await leave();
      expect(urls.live.size).toBe(0);
    }
  });

  it.each([
    ["a file: its folders expand and it opens", "docs/a b/план.md", [], ["docs", "docs/a b"]],
    ["a folder is not a file", "docs", [`error: ${TEXT.notFound}`], []],
    ["a path not in the tree", "nope.txt", [`error: ${TEXT.notFound}`], []],
  ])("focus on %s", async (_name, path, wantNotices, wantExpanded) => {
    const { store, notices } = setup();
    store.focus(path); // given before the tree has loaded: taken once it has
    expect(notices).toEqual([]);
    await store.loadTree();
    await Promise.resolve();
    expect(notices).toEqual(wantNotices);
    expect(store.getState().expanded).toEqual(wantExpanded);
    expect(store.getState().selected?.path ?? null).toBe(wantExpanded.length ? path : null);
  });

  it.each([
    ["three files, one refused, into the first expanded folder", ["docs/a b", "docs"], ["a.txt", "bad.txt", "c.txt"], ["upload a.txt docs/a b", "upload bad.txt docs/a b", "upload c.txt docs/a b"], "error: Загружено: 2, ошибок: 1"],
    ["nothing expanded: the root, without a path part", [], ["a.txt"], ["upload a.txt (root)"], "success: Загружено файлов: 1"],
  ])("upload: %s", async (_name, expanded, names, wantCalls, wantNotice) => {
    const { store, calls, notices } = setup({
      upload: async (f, folder) => {
        calls.push(`upload ${f.name} ${folder ?? "(root)"}`);
        if (f.name === "bad.txt") throw new ApiError("too big", 413);
      },
    });
    await store.loadTree();
    store.set({ expanded });
    await store.upload(names.map(file), expanded[0] ?? "");
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual(wantCalls);
    expect(calls.at(-1)).toBe("tree");
    expect(notices).toEqual([wantNotice]);
    expect(store.getState().uploading).toBe(false);
  });

  // A file of `size` bytes that never reads its content: the check is on the size alone.
  const sized = (name: string, size: number) => {
    const f = new File([], name);
    Object.defineProperty(f, "size", { value: size });
    return f;
  };

  it.each([
    ["the published limit: one byte over is refused, the limit itself goes", async (): Promise<number | null> => 1000, [["a.bin", 1000], ["b.bin", 1001]], ["upload a.bin (root)"], ["Файл b.bin больше предела загрузки 1000 Б и не отправлен"]],
    ["no published limit: 32 MiB", async (): Promise<number | null> => null, [["big.iso", DEFAULT_UPLOAD_LIMIT + 1], ["ok.iso", DEFAULT_UPLOAD_LIMIT]], ["upload ok.iso (root)"], ["Файл big.iso больше предела загрузки 32 МиБ и не отправлен"]],
    ["an unreadable limit: 32 MiB", async (): Promise<number | null> => Promise.reject(new Error("HTTP 500")), [["big.iso", DEFAULT_UPLOAD_LIMIT + 1]], [], ["Файл big.iso больше предела загрузки 32 МиБ и не отправлен"]],
    ["a nonsense limit: 32 MiB", async (): Promise<number | null> => -1, [["big.iso", DEFAULT_UPLOAD_LIMIT + 1]], [], ["Файл big.iso больше предела загрузки 32 МиБ и не отправлен"]],
    ["every file over: nothing sent", async (): Promise<number | null> => 8 << 20, [["a", 9 << 20], ["b", (8 << 20) + 1]], [], ["Файл a больше предела загрузки 8 МиБ и не отправлен", "Файл b больше предела загрузки 8 МиБ и не отправлен"]],
  ] as const)("size check before sending: %s", async (_name, uploadLimit, files, wantCalls, wantErrors) => {
    const { store, calls, notices } = setup({ uploadLimit });
    await store.loadTree();
    await store.upload(files.map(([n, size]) => sized(n, size)), "");
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual(wantCalls);
    expect(store.getState().uploadErrors).toEqual(wantErrors);
    expect(notices).toEqual([`error: Загружено: ${wantCalls.length}, ошибок: ${wantErrors.length}`]);
  });

  it("a file over the limit is refused before the overwrite question", async () => {
    const { store, calls } = setup({ uploadLimit: async () => 10 });
    await store.loadTree();
    await store.upload([sized("pic.png", 11)], "");
    expect(store.getState().overwrite).toBeNull();
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual([]);
  });

  it("the file being sent shows its progress and can be cancelled; the others go on", async () => {
    const host = fakeTransfers();
    let release!: () => void;
    const { store, notices } = setup(
      {
        upload: async (f, _folder, progress) => {
          progress?.({ id: `u-${f.name}`, sent: 0, total: 10 });
          progress?.({ id: `u-${f.name}`, sent: 4, total: 10 });
          if (f.name === "a.bin") {
            await new Promise<void>((r) => (release = r));
            throw new ApiError("Загрузка отменена", 0);
          }
        },
      },
      host.transfers,
    );
    await store.loadTree();
    const done = store.upload([file("a.bin"), file("b.bin")], "");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().uploadProgress).toEqual({ name: "a.bin", id: "u-a.bin", sent: 4, total: 10 });
    await store.cancelUpload();
    expect(host.calls).toContain("cancel u-a.bin");
    release();
    await done;
    expect(store.getState().uploadProgress).toBeNull();
    expect(store.getState().uploadErrors).toEqual(["a.bin: Загрузка отменена"]);
    expect(notices).toEqual(["error: Загружено: 1, ошибок: 1"]);
  });

  it("each failure keeps its reason; the next upload starts clean", async () => {
    const { store } = setup({
      upload: async (f) => {
        if (f.name === "big.bin") throw new ApiError("Файл слишком большой для сервера", 413);
        if (f.name === "odd.bin") throw new ApiError("", 500);
      },
    });
    await store.loadTree();
    await store.upload([file("big.bin"), file("fine.txt"), file("odd.bin")], "");
    expect(store.getState().uploadErrors).toEqual(["big.bin: Файл слишком большой для сервера", `odd.bin: ${TEXT.uploadFailed}`]);
    await store.upload([file("fine.txt")], "");
    expect(store.getState().uploadErrors).toEqual([]);
    await store.upload([file("big.bin")], "");
    store.dismissUploadErrors();
    expect(store.getState().uploadErrors).toEqual([]);
  });

  it.each([
    [1, "1 Б"],
    [1023, "1023 Б"],
    [1024, "1 КиБ"],
    [1500, "1500 Б"],
    [8 << 20, "8 МиБ"],
    [(8 << 20) + 1024, "8193 КиБ"],
    [50_000_000, "50000000 Б"],
  ])("limit %i reads %s", (bytes, want) => {
    expect(limitText(bytes)).toBe(want);
  });

  it.each([
    ["kept: left out, the others go", false, ["upload a.txt (root)", "upload c.txt (root)"], "success: Загружено файлов: 2"],
    ["replaced: sent after the answer", true, ["upload a.txt (root)", "upload pic.png (root)", "upload c.txt (root)"], "success: Загружено файлов: 3"],
  ])("upload over an existing file asks first: %s", async (_name, replace, wantCalls, wantNotice) => {
    const { store, calls, notices } = setup();
    await store.loadTree();
    const done = store.upload(["a.txt", "pic.png", "c.txt"].map(file), "");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().overwrite?.path).toBe("pic.png");
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual(["upload a.txt (root)"]); // nothing sent meanwhile
    store.answerOverwrite(replace);
    store.answerOverwrite(!replace); // the first answer counts
    await done;
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual(wantCalls);
    expect(notices).toEqual([wantNotice]);
    expect(store.getState()).toMatchObject({ overwrite: null, uploading: false });
  });

  it("the only file kept: nothing is sent and nothing reported; closing the panel keeps it too", async () => {
    const { store, calls, notices } = setup();
    await store.loadTree();
    const kept = store.upload([file("x.bin")], "");
    await new Promise((r) => setTimeout(r, 0));
    store.answerOverwrite(false);
    await kept;
    const closed = store.upload([file("x.bin")], "");
    await new Promise((r) => setTimeout(r, 0));
    store.dispose();
    await closed;
    expect(calls.filter((c) => c.startsWith("upload"))).toEqual([]);
    expect(notices).toEqual([]);
  });

  it.each([
    ["spaces only create nothing", "   ", undefined, [], null],
    ["created in the first expanded folder", " new ", undefined, ["mkdir docs/new", "tree"], null],
    ["refused: the input closes, the error says why", "new", new ApiError("Такой путь уже есть", 409), ["mkdir docs/new"], null],
  ])("new folder: %s", async (_name, typed, refusal, wantCalls, wantInput) => {
    const { store, calls, notices } = setup({
      mkdir: async (p) => {
        calls.push(`mkdir ${p}`);
        if (refusal) throw refusal;
      },
    });
    await store.loadTree();
    calls.length = 0;
    store.toggleFolder("docs");
    store.openFolderInput();
    store.setFolderText(typed);
    await store.createFolder();
    expect(calls).toEqual(wantCalls);
    expect(store.getState().folderInput?.text ?? null).toBe(wantInput);
    if (refusal) expect(notices).toEqual([`error: ${refusal.message}`]);
  });

  it("deleting a folder closes the preview of a file inside it, only once the server confirmed", async () => {
    let confirm!: () => void;
    const { store, notices } = setup({ remove: () => new Promise((r) => (confirm = () => r({}))) });
    await store.loadTree();
    await store.openFile(entry("docs/a b/план.md"));
    store.askDelete(entry("docs"));
    const deleting = store.confirmDelete();
    expect(store.getState().selected?.path).toBe("docs/a b/план.md");
    confirm();
    await deleting;
    expect(store.getState()).toMatchObject({ selected: null, deleteTarget: null });
    expect(notices).toEqual([`success: ${TEXT.deleted}`]);
  });

  it("a refused delete keeps the preview and says why", async () => {
    const { store, notices } = setup({ remove: async () => { throw new ApiError("", 500); } });
    await store.loadTree();
    await store.openFile(entry("x.bin"));
    store.askDelete(entry("x.bin"));
    await store.confirmDelete();
    expect(store.getState().selected?.path).toBe("x.bin");
    expect(notices).toEqual([`error: ${TEXT.deleteFailed}`]);
  });

  describe("a download the host streams", () => {
    it("shows its progress on the file until it ends, reads nothing itself and says it is done", async () => {
      const host = fakeTransfers();
      const { store, calls, notices, saved } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      const done = store.download();
      await host.answer({ done: 40 });
      expect(store.getState().transfers["x.bin"]).toEqual({ id: "t1", state: "running", done: 40, total: 100 });
      await host.answer({ done: 100, state: "done" });
      await done;
      expect(store.getState().transfers).toEqual({});
      expect(host.calls).toEqual(["start x.bin x.bin", "progress t1 0 running", "progress t1 40 running"]);
      expect(calls.filter((c) => c.startsWith("blob"))).toEqual([]);
      expect(saved).toEqual([]);
      expect(notices).toEqual([`success: ${TEXT.downloaded}: x.bin`]);
    });

    it.each([
      ["failed: the host's reason in the user's words", { state: "failed", error: "shell: HTTP 404: x" } as const, [`error: ${TEXT.downloadFailed}: why: shell: HTTP 404: x`]],
      ["cancelled: nothing more to say", { state: "cancelled" } as const, []],
    ])("an end that is not done: %s", async (_name, end, wantNotices) => {
      const host = fakeTransfers();
      const { store, notices } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      const done = store.download();
      await host.answer({ done: 10 });
      await store.cancelDownload("x.bin");
      await host.answer(end);
      await done;
      expect(host.calls).toContain("cancel t1");
      expect(store.getState().transfers).toEqual({});
      expect(notices).toEqual(wantNotices);
    });

    it("the browser host's address is followed once; a second click only points at the running one", async () => {
      const host = fakeTransfers();
      let n = 0;
      host.transfers.start = (path, name) =>
        Promise.resolve(dto({ path, name, state: "waiting", url: "http://h/download/tok", existing: n++ > 0 }));
      const { store, notices } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      const first = store.download();
      await host.answer({ state: "running", done: 5 });
      await store.download();
      expect(host.calls.filter((c) => c.startsWith("open"))).toEqual(["open http://h/download/tok x.bin"]);
      expect(notices).toEqual([`info: ${TEXT.downloadRunning}: x.bin`]);
      await host.answer({ state: "done", done: 100 });
      await first;
    });

    it("a panel opened again shows the running downloads with their cancel and follows them to the end", async () => {
      const host = fakeTransfers();
      host.transfers.running = async () => [
        dto({ id: "t7", path: "x.bin", name: "x.bin", done: 30 }),
        dto({ id: "t8", path: "docs/a b/план.md", name: "план.md", state: "done", done: 100 }),
      ];
      const { store, notices } = setup({}, host.transfers);
      await store.loadTree();
      const following = store.resumeDownloads();
      for (let i = 0; i < 10; i++) await Promise.resolve();
      expect(store.getState().transfers).toEqual({ "x.bin": { id: "t7", state: "running", done: 30, total: 100 } });
      await host.answer({ id: "t7", done: 60 });
      expect(store.getState().transfers["x.bin"].done).toBe(60);
      await store.cancelDownload("x.bin");
      await host.answer({ id: "t7", state: "cancelled", done: 60 });
      await following;
      expect(host.calls).toEqual(["progress t7 30 running", "progress t7 60 running", "cancel t7"]);
      expect(store.getState().transfers).toEqual({});
      expect(notices).toEqual([]);
    });

    it("resuming: one already followed is not followed twice, a finished one says so, a host that cannot say shows none", async () => {
      const host = fakeTransfers();
      host.transfers.running = async () => [dto({ id: "t1", path: "x.bin", name: "x.bin", done: 5 })];
      const { store, notices } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      const first = store.download();
      await host.answer({ done: 5 });
      await store.resumeDownloads();
      await host.answer({ done: 100, state: "done" });
      await first;
      expect(host.calls.filter((c) => c.startsWith("progress"))).toEqual(["progress t1 0 running", "progress t1 5 running"]);
      expect(notices).toEqual([`success: ${TEXT.downloaded}: x.bin`]);

      const broken = fakeTransfers();
      broken.transfers.running = () => Promise.reject(new Error("shell: нет связи"));
      const other = setup({}, broken.transfers);
      await other.store.resumeDownloads();
      expect(other.store.getState().transfers).toEqual({});
      expect(other.notices).toEqual([]);
    });

    it("a host that streams nothing: the blob is read and saved as before", async () => {
      const host = fakeTransfers();
      host.transfers.start = () => null;
      const { store, saved } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      await store.download();
      expect(saved.map((f) => f.name)).toEqual(["x.bin"]);
    });

    it("a refused start is an error; a closed panel stops following", async () => {
      const host = fakeTransfers();
      host.transfers.start = () => Promise.reject(new Error("shell: путь не разрешён: x"));
      const { store, notices } = setup({}, host.transfers);
      await store.loadTree();
      await store.openFile(entry("x.bin"));
      await store.download();
      expect(notices).toEqual(["error: shell: путь не разрешён: x"]);

      const live = fakeTransfers();
      const second = setup({}, live.transfers);
      await second.store.loadTree();
      await second.store.openFile(entry("x.bin"));
      const following = second.store.download();
      await live.answer({ done: 1 });
      second.store.dispose();
      await live.answer({ done: 2 });
      await following;
      expect(live.calls.filter((c) => c.startsWith("progress"))).toHaveLength(2);
      expect(second.notices).toEqual([]);
    });
  });

  it("download saves the server's bytes: the image read, a previewed text and another file read as blobs", async () => {
    const bytes = new Uint8Array(256).map((_, i) => i);
    const { store, saved, calls } = setup({
      readBlob: async (p) => (calls.push(`blob ${p}`), new Blob([bytes], { type: p.endsWith(".png") ? "image/png" : "text/markdown" })),
    });
    await store.loadTree();
    for (const p of ["pic.png", "docs/a b/план.md", "x.bin"]) {
      await store.openFile(entry(p));
      await store.download();
    }
    expect(saved.map((s) => s.name)).toEqual(["pic.png", "план.md", "x.bin"]);
    expect(saved[1].type).toBe("text/markdown"); // the server's type, not the preview's
    for (const s of saved) expect(new Uint8Array(await s.blob.arrayBuffer())).toEqual(bytes);
    expect(calls.filter((c) => c.startsWith("blob"))).toEqual(["blob pic.png", "blob docs/a b/план.md", "blob x.bin"]);
  });

  // A text beyond the preview's limit shows its start (never half a character), with the whole
  // file's size; the download still takes the whole file.
  it.each([
    ["ASCII", "a".repeat(PREVIEW_BYTES + 10), PREVIEW_BYTES],
    ["two-byte characters across the limit", "я".repeat(PREVIEW_BYTES / 2 + 1), PREVIEW_BYTES / 2],
    ["three-byte characters", "€".repeat(PREVIEW_BYTES), Math.floor(PREVIEW_BYTES / 3)],
    ["a text within the limit", "я".repeat(PREVIEW_BYTES / 2), PREVIEW_BYTES / 2],
  ])("a long text's preview: %s", async (_name, whole, shownChars) => {
    const { store, saved } = setup({
      readFile: async () => whole,
      readBlob: async () => new Blob([whole], { type: "text/markdown" }),
    });
    await store.loadTree();
    await store.openFile(entry("docs/a b/план.md"));
    const s = store.getState();
    expect(s.text).toBe(whole.slice(0, shownChars));
    expect(new TextEncoder().encode(s.text!).length).toBeLessThanOrEqual(PREVIEW_BYTES);
    expect(s.textSize).toBe(shownChars === whole.length ? null : new TextEncoder().encode(whole).length);
    await store.download();
    expect(await saved[0].blob.text()).toBe(whole);
    expect(previewPart("ab€", 4)).toBe("ab");
  });

  it("Escape steps back: folder input, then preview, then not handled", async () => {
    const { store } = setup();
    await store.loadTree();
    await store.openFile(entry("x.bin"));
    store.openFolderInput();
    expect([store.escapeBack(), store.escapeBack(), store.escapeBack()]).toEqual([true, true, false]);
    expect(store.getState()).toMatchObject({ folderInput: null, selected: null });
  });

  it("a failed tree load is an error in the tree, not an empty workspace; the last listing stays", async () => {
    let fail: ApiError | null = new ApiError("", 0);
    const { store, notices } = setup({
      tree: async () => {
        if (fail) throw fail;
        return { entries: ENTRIES };
      },
    });
    await store.loadTree();
    expect(store.getState()).toMatchObject({ loading: false, treeLoading: false, entries: [], loadError: { what: TEXT.treeFailed, reason: "" } });
    fail = null;
    await store.retryTree();
    expect(store.getState()).toMatchObject({ loadError: null, entries: ENTRIES });
    fail = new ApiError("Сервер не отвечает", 0);
    await store.loadTree(true);
    expect(store.getState()).toMatchObject({ entries: ENTRIES, loadError: { what: TEXT.refreshFailed, reason: "Сервер не отвечает" } });
    await store.retryTree(); // still failing: still the listing and the error
    expect(store.getState()).toMatchObject({ entries: ENTRIES, loadError: { what: TEXT.refreshFailed } });
    expect(notices).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import { acceptFiles, MAX_ATTACHMENT_BYTES } from "./attachments";
import { DRAFT_MAX_AGE_MS, DraftTracker, Drafts } from "./drafts";

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
    clear: () => m.clear(),
    key: (i: number) => [...m.keys()][i] ?? null,
    get length() {
      return m.size;
    },
  };
}

describe("drafts", () => {
  it("are kept per agent under the connection's scope, cut to 50,000 characters, removed when blank", () => {
    const storage = memoryStorage();
    let now = 1000;
    const drafts = new Drafts(() => storage, "srv/5", () => now);
    drafts.save(3, "x".repeat(60_000));
    expect(drafts.key(3)).toBe("qm_srv/5_quillmere_chat_draft_3");
    expect(JSON.parse(storage.getItem("qm_srv/5_quillmere_chat_draft_3")!)).toEqual({ text: "x".repeat(50_000), ts: 1000 });
    expect(JSON.parse(storage.getItem("qm_srv/5_quillmere_chat_drafts_index")!)).toEqual({ "qm_srv/5_quillmere_chat_draft_3": 1000 });
    now = 2000;
    drafts.save(3, "   ");
    expect([storage.getItem(drafts.key(3)), storage.getItem("qm_srv/5_quillmere_chat_drafts_index")]).toEqual([null, "{}"]);
    expect(new Drafts(() => storage, "").key(null)).toBe("quillmere_chat_draft_none");
  });

  it("older than 30 days disappear at the next start", () => {
    const storage = memoryStorage();
    let now = 0;
    const drafts = new Drafts(() => storage, "s", () => now);
    drafts.save(1, "old");
    now = 10;
    drafts.save(2, "new");
    now = DRAFT_MAX_AGE_MS + 5;
    drafts.purge();
    expect([drafts.load(1), drafts.load(2)]).toEqual(["", "new"]);
  });

  it("a broken storage loses nothing but the draft", () => {
    const broken = { getItem: () => { throw new Error("x"); }, setItem: () => { throw new Error("x"); }, removeItem: () => { throw new Error("x"); } } as unknown as Storage;
    const drafts = new Drafts(() => broken, "s");
    drafts.save(1, "t");
    drafts.purge();
    expect([drafts.load(1), drafts.storedAgent()]).toEqual(["", null]);
  });

  it("typing saves 300 ms after the last change, not during a composition, not for the restored text", () => {
    const storage = memoryStorage();
    const drafts = new Drafts(() => storage, "s");
    const timers: (() => void)[] = [];
    let input = "";
    let composing = false;
    const t = new DraftTracker({
      drafts,
      agent: () => 1,
      input: () => input,
      composing: () => composing,
      setTimer: (fn) => timers.push(fn),
      clearTimer: (h) => (timers[(h as number) - 1] = () => {}),
    });
    t.restoredWith(1, "draft");
    input = "draft";
    t.track();
    expect(timers.length).toBe(0);
    input = "draft!";
    t.track();
    input = "draft!!";
    t.track();
    composing = true;
    t.track(); // a composition cancels the pending save
    composing = false;
    timers.forEach((fn) => fn());
    expect(drafts.load(1)).toBe("");
    t.track();
    timers.forEach((fn) => fn());
    expect(drafts.load(1)).toBe("draft!!");
  });
});

describe("attachments", () => {
  const f = (name: string, size: number) => ({ name, size, type: "text/plain" });
  it("a file over 50 MiB is refused with its text; a second copy is skipped", () => {
    const { added, errors } = acceptFiles([f("a.txt", 3)], [f("a.txt", 3), f("big.bin", MAX_ATTACHMENT_BYTES + 1), f("b.txt", 4), f("b.txt", 4), f("max.bin", MAX_ATTACHMENT_BYTES)]);
    expect(added.map((x) => x.name)).toEqual(["b.txt", "max.bin"]);
    expect(errors).toEqual(["Файл «big.bin» слишком большой (макс. 50 МБ)"]);
  });
});

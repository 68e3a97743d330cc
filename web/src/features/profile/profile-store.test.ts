import { describe, expect, it } from "vitest";
import { ApiError } from "../../lib/api/error";
import { ProfileStore, TEXT, readProfile, type ProfileApi, type ProfileForm } from "./profile-store";

const stored = { display_name: "Алексей", language: "ru", email: "a@example.com", timezone: "Europe/Moscow", extra: 1 };

function setup(over: Partial<ProfileApi> = {}) {
  const sent: ProfileForm[] = [];
  const notices: string[] = [];
  let savedCalls = 0;
  const update = over.update ?? (async (p: ProfileForm) => ({ ...p, display_name: p.display_name.trim() }));
  const api: ProfileApi = {
    get: over.get ?? (async () => stored),
    update: (p) => (sent.push(p), update(p)),
  };
  const store = new ProfileStore(api, { notify: (kind, message) => (notices.push(`${kind}: ${message}`), 0) }, () => savedCalls++);
  return { store, sent, notices, saved: () => savedCalls };
}

describe("profile", () => {
  it("loads every field as text; unknown and missing keys are dropped or empty", async () => {
    const { store } = setup();
    expect(store.getState()).toMatchObject({ loading: true, loaded: false });
    await store.load();
    expect(store.getState()).toMatchObject({ loading: false, loaded: true, error: "" });
    expect(store.getState().profile).toEqual({ ...readProfile({}), display_name: "Алексей", language: "ru", email: "a@example.com", timezone: "Europe/Moscow" });
  });

  it.each([
    ["the server's message", new ApiError("нет доступа", 403), "нет доступа"],
    ["no message", new ApiError("", 0), TEXT.loadFailed],
  ])("a failed load shows %s", async (_name, err, want) => {
    const { store } = setup({ get: async () => { throw err; } });
    await store.load();
    expect(store.getState()).toMatchObject({ loading: false, loaded: false, error: want });
  });

  const saves: { name: string; loads: boolean; update?: ProfileApi["update"]; want: { error: string; name: string; notices: string[]; sent: number; saved: number } }[] = [
    { name: "never loaded: nothing is sent", loads: false, want: { error: TEXT.notLoaded, name: "  Борис ", notices: [], sent: 0, saved: 0 } },
    { name: "saved: the answer replaces the form", loads: true, want: { error: "", name: "Борис", notices: ["success: Профиль сохранён"], sent: 1, saved: 1 } },
    { name: "refused: the typed text stays with the server's message", loads: true, update: async () => { throw new ApiError("invalid profile", 400, { email: "x" }); }, want: { error: "invalid profile", name: "  Борис ", notices: [], sent: 1, saved: 0 } },
    { name: "failed without a message", loads: true, update: async () => { throw new ApiError("", 0); }, want: { error: TEXT.saveFailed, name: "  Борис ", notices: [], sent: 1, saved: 0 } },
  ];
  it.each(saves)("$name", async ({ loads, update, want }) => {
    const { store, sent, notices, saved } = setup(update ? { update } : {});
    if (loads) await store.load();
    store.setField("display_name", "  Борис ");
    await store.save();
    const s = store.getState();
    expect({ error: s.error, name: s.profile.display_name, notices, sent: sent.length, saved: saved() }).toEqual(want);
    expect(s.saving).toBe(false);
    if (want.sent) expect(sent[0]).toEqual({ ...readProfile(stored), display_name: "  Борис " });
  });

  it("a refusal names the fields the server refused; editing a field takes its mark away, the text stays", async () => {
    const { store } = setup({
      update: async () => {
        throw new ApiError("invalid profile", 400, { email: "not an e-mail address", timezone: 5, unknown: "x", display_name: "" });
      },
    });
    await store.load();
    store.setField("email", "a@b");
    await store.save();
    // A field named without a text is refused all the same; names outside the form are not shown.
    expect(store.getState()).toMatchObject({ error: "invalid profile" });
    expect(store.getState().fieldErrors).toEqual({ email: "not an e-mail address", timezone: TEXT.fieldRefused, display_name: TEXT.fieldRefused });
    store.setField("email", "a@b.c");
    expect(store.getState().fieldErrors).toEqual({ timezone: TEXT.fieldRefused, display_name: TEXT.fieldRefused });
    expect(store.getState().profile.email).toBe("a@b.c");
    await store.save(); // a new save starts without marks
    expect(store.getState().fieldErrors).toMatchObject({ email: "not an e-mail address" });
  });

  it("a field typed while saving keeps its new text", async () => {
    let answer!: () => void;
    const { store } = setup({
      update: (p) => new Promise((r) => (answer = () => r({ ...p, display_name: "Сервер", irritants: "Сервер" }))),
    });
    await store.load();
    const saving = store.save();
    expect(store.getState().saving).toBe(true);
    store.setField("irritants", "новое");
    answer();
    await saving;
    expect(store.getState().profile).toMatchObject({ display_name: "Сервер", irritants: "новое" });
  });
});

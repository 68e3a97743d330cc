import { afterEach, describe, expect, it, vi } from "vitest";
import { AVATAR_VERSIONS_KEY, avatarURL, type AvatarEnv } from "./avatar";
import { NotificationList } from "./notifications";
import { clearServerBases, setServerBases } from "./server-base";

afterEach(() => {
  vi.useRealTimers();
  clearServerBases();
});

describe("notifications", () => {
  it("shows three, oldest first; the rest move up as earlier ones go", () => {
    vi.useFakeTimers();
    const list = new NotificationList();
    ["a", "b", "c", "d"].forEach((t) => list.notify("info", t, 0));
    expect(list.visible().map((n) => n.message)).toEqual(["a", "b", "c"]);
    list.dismiss(list.visible()[1].id);
    expect(list.visible().map((n) => n.message)).toEqual(["a", "c", "d"]);
  });

  it.each([
    ["success", 3000],
    ["info", 3000],
    ["error", 5000],
    ["warning", 5000],
  ] as const)("%s lasts %i ms", (kind, ms) => {
    vi.useFakeTimers();
    const list = new NotificationList();
    list.notify(kind, "x");
    vi.advanceTimersByTime(ms - 1);
    expect(list.visible().length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(list.visible().length).toBe(0);
  });

  it("a waiting notification's time starts when it becomes visible", () => {
    vi.useFakeTimers();
    const list = new NotificationList();
    for (let i = 0; i < 3; i++) list.notify("info", `keep${i}`, 0);
    list.notify("success", "late");
    vi.advanceTimersByTime(10_000);
    list.dismiss(list.visible()[0].id);
    expect(list.visible().map((n) => n.message)).toContain("late");
    vi.advanceTimersByTime(3000);
    expect(list.visible().map((n) => n.message)).not.toContain("late");
  });
});

describe("avatar addresses", () => {
  const memory = (): AvatarEnv & { store: Map<string, string> } => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as Storage;
    return { store, storage: () => storage, now: () => 1700 };
  };

  it.each([
    ["no id", 0, undefined, null],
    ["missing id", undefined, undefined, null],
    ["empty stored path", 4, "", null],
    ["no stored path", 4, undefined, "http://srv/api/v1/avatars/users/4/32?t=1700"],
    ["a stored path", 4, "avatars/4.png", "http://srv/api/v1/avatars/users/4/32?t=1700"],
  ])("%s", (_n, id, path, want) => {
    setServerBases("http://srv//");
    expect(avatarURL("users", id, path, 32, memory())).toBe(want);
  });

  it("keeps the first version of an id in session storage", () => {
    setServerBases("http://srv");
    const env = memory();
    env.store.set(AVATAR_VERSIONS_KEY, JSON.stringify({ "agents:3": 42 }));
    expect(avatarURL("agents", 3, null, 64, env)).toBe("http://srv/api/v1/avatars/agents/3/64?t=42");
    avatarURL("users", 3, null, 64, env);
    expect(JSON.parse(env.store.get(AVATAR_VERSIONS_KEY)!)).toEqual({ "agents:3": 42, "users:3": 1700 });
  });

  it("treats unreadable or failing storage as empty", () => {
    const broken = { getItem: () => "{not json", setItem: () => { throw new Error("quota"); } } as unknown as Storage;
    expect(avatarURL("users", 1, null, 32, { storage: () => broken, now: () => 5 })).toBe("/api/v1/avatars/users/1/32?t=5");
  });
});

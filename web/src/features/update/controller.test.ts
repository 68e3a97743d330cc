import { describe, expect, it } from "vitest";
import type { UpdateApplyDTO, UpdateCheckDTO } from "../../lib/bridge/types";
import { NOTHING_NEW, RELAUNCH_FAILED, RESTART_PENDING, URL_CHANGED_DURING_CHECK, UpdateController } from "./controller";

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

// A host whose answers the test settles; it records every call.
function setup() {
  const calls: string[] = [];
  const checks: ReturnType<typeof deferred<UpdateCheckDTO>>[] = [];
  const applies: ReturnType<typeof deferred<UpdateApplyDTO>>[] = [];
  const notes: string[] = [];
  let now = 10_000;
  const app = {
    CheckUpdate: (url: string) => {
      calls.push(`check ${url}`);
      const d = deferred<UpdateCheckDTO>();
      checks.push(d);
      return d.promise;
    },
    ApplyUpdate: (url: string, ok: boolean, version: string) => {
      calls.push(`apply ${url} ${ok} ${version}`);
      const d = deferred<UpdateApplyDTO>();
      applies.push(d);
      return d.promise;
    },
    QuitApp: async () => void calls.push("quit"),
  };
  const c = new UpdateController({ app, notify: (_k, m) => void notes.push(m), now: () => now });
  return { c, calls, checks, applies, notes, tick: (ms: number) => (now += ms) };
}

const found = (version = "1.46.0", activeCalls = 0): UpdateCheckDTO => ({ hasUpdate: true, version, activeCalls });

describe("automatic check", () => {
  it("runs once per opening of the panel with a default address", async () => {
    const { c, calls, checks } = setup();
    c.onStatus("", "https://u/m.json");
    expect(calls).toEqual([]); // the panel is closed
    c.onPanelSwitched(null, "update");
    c.maybeAutoCheck();
    c.onStatus("", "https://u/m.json"); // a poll while open does not check again
    expect(calls).toEqual(["check https://u/m.json"]);
    checks[0].resolve({ hasUpdate: false, version: "1.0.0", activeCalls: 0 });
    await flush();
    c.onPanelSwitched("update", null);
    c.onPanelSwitched(null, "update");
    c.maybeAutoCheck();
    expect(calls).toEqual(["check https://u/m.json", "check https://u/m.json"]);
  });

  it("fails silently and shows no notification", async () => {
    const { c, checks, notes } = setup();
    c.onPanelSwitched(null, "update");
    c.onStatus("", "https://u/m.json");
    checks[0].reject(new Error("shell: манифест: boom"));
    await flush();
    expect(c.snapshot().error).toBe("");
    expect(notes).toEqual([]);
  });
});

describe("manual address and checks", () => {
  it("the default address replaces a typed one", () => {
    const { c } = setup();
    c.setManualURL("file:///m.json");
    c.onStatus("", "");
    expect(c.effectiveURL).toBe("file:///m.json");
    c.onStatus("", "https://u/m.json");
    expect(c.snapshot().manualURL).toBe("");
    expect(c.effectiveURL).toBe("https://u/m.json");
  });

  it("a check whose address changed meanwhile finds nothing and says so", async () => {
    const { c, checks } = setup();
    c.setManualURL("file:///a.json");
    const p = c.check();
    c.setManualURL("file:///b.json");
    checks[0].resolve(found());
    await p;
    expect(c.snapshot().updateInfo).toBeNull();
    expect(c.snapshot().error).toBe(URL_CHANGED_DURING_CHECK);
  });

  it("reports found, nothing new and failures", async () => {
    const { c, checks, notes } = setup();
    c.setManualURL("file:///a.json");
    const cases: [() => void, object | null, string, string[]][] = [
      [() => checks[0].resolve(found("1.46.0", 2)), { version: "1.46.0", activeCalls: 2, url: "file:///a.json" }, "", []],
      [() => checks[1].resolve({ hasUpdate: false, version: "1.0.0", activeCalls: 0 }), null, "", [NOTHING_NEW]],
      [() => checks[2].reject(new Error("shell: манифест: open /a.json")), null, "shell: манифест: open /a.json", [NOTHING_NEW]],
    ];
    for (const [settle, info, error, shown] of cases) {
      const p = c.check();
      expect(c.snapshot().checking).toBe(true);
      settle();
      await p;
      expect(c.snapshot().checking).toBe(false);
      if (info) expect(c.snapshot().updateInfo).toEqual(info);
      else if (error === "") expect(c.snapshot().updateInfo).toBeNull();
      expect(c.snapshot().error).toBe(error);
      expect(notes).toEqual(shown);
    }
  });
});

describe("install button", () => {
  async function withUpdate() {
    const s = setup();
    s.c.setManualURL("file:///a.json");
    const p = s.c.check();
    s.checks[0].resolve(found());
    await p;
    return s;
  }

  it("two clicks 200 ms apart only arm it; a third 600 ms after the first installs", async () => {
    const { c, calls, tick } = await withUpdate();
    c.clickInstall();
    expect(c.snapshot().armed).toBe(true);
    tick(200);
    c.clickInstall();
    expect(c.snapshot().armed).toBe(true);
    expect(calls.filter((x) => x.startsWith("apply"))).toEqual([]);
    tick(400);
    c.clickInstall();
    expect(c.snapshot().armed).toBe(false);
    expect(calls.at(-1)).toBe("apply file:///a.json true 1.46.0");
  });

  it("is disarmed by a change of address, a check, or leaving the panel", async () => {
    const disarmers: [string, (c: UpdateController) => void][] = [
      ["address", (c) => c.setManualURL("file:///b.json")],
      ["check", (c) => void c.check()],
      ["panel left", (c) => c.onPanelSwitched("update", null)],
      ["blur or Escape", (c) => c.disarm()],
    ];
    for (const [name, disarm] of disarmers) {
      const { c } = await withUpdate();
      c.clickInstall();
      expect(c.snapshot().armed, name).toBe(true);
      disarm(c);
      expect(c.snapshot().armed, name).toBe(false);
    }
  });

  it("announces a relaunch and quits; without a relaunch it only clears the update", async () => {
    for (const relaunched of [true, false]) {
      const { c, calls, applies, notes } = await withUpdate();
      const p = c.apply();
      expect(c.snapshot().applying).toBe(true);
      applies[0].resolve({ newVersion: "1.46.0", relaunched });
      await p;
      expect(c.snapshot().updateInfo).toBeNull();
      expect(c.snapshot().applying).toBe(false);
      expect(notes).toEqual(relaunched ? ["Обновление до 1.46.0 применяется — приложение перезапускается"] : []);
      expect(calls.includes("quit")).toBe(relaunched);
    }
  });

  it("shows the host's refusal", async () => {
    const { c, applies } = await withUpdate();
    const p = c.apply();
    applies[0].reject(new Error("shell: манифест изменился: показан 1.46.0, доступен 1.47.0"));
    await p;
    expect(c.snapshot().error).toBe("shell: манифест изменился: показан 1.46.0, доступен 1.47.0");
    expect(c.snapshot().updateInfo).not.toBeNull();
  });

  it("after a failed relaunch offers no check and no installation, only closing the application", async () => {
    const refusals = [`${RELAUNCH_FAILED}: update: relaunch: exec format error`, RESTART_PENDING];
    for (const refusal of refusals) {
      const { c, calls, applies } = await withUpdate();
      const p = c.apply();
      applies[0].reject(new Error(refusal));
      await p;
      expect(c.snapshot().restartNeeded, refusal).toBe(true);
      expect(c.snapshot().updateInfo).toBeNull();
      expect(c.snapshot().error).toBe(refusal);
      const before = calls.length;
      // Neither a check (manual or on opening the panel) nor an installation goes to the host.
      await c.check();
      c.onPanelSwitched(null, "update");
      c.onStatus("", "https://u/m.json");
      c.clickInstall();
      await c.apply();
      expect(calls.length).toBe(before);
      expect(c.snapshot().error).toBe(refusal);
      await c.quit();
      expect(calls.at(-1)).toBe("quit");
    }
  });
});

import { describe, expect, it, vi } from "vitest";
import { PageExit } from "./page-exit";

class Target {
  visibilityState = "visible";
  private fns = new Map<string, (() => void)[]>();
  addEventListener(type: string, fn: () => void): void {
    this.fns.set(type, [...(this.fns.get(type) ?? []), fn]);
  }
  fire(type: string): void {
    for (const fn of this.fns.get(type) ?? []) fn();
  }
}

describe("page exit", () => {
  it.each([
    ["pagehide", (w: Target) => w.fire("pagehide"), 1],
    ["hidden", (_w: Target, d: Target) => ((d.visibilityState = "hidden"), d.fire("visibilitychange")), 1],
    ["visible again", (_w: Target, d: Target) => d.fire("visibilitychange"), 0],
  ])("%s", (_n, fire, want) => {
    const w = new Target();
    const d = new Target();
    const exit = new PageExit(w, d);
    const fn = vi.fn();
    exit.on(fn);
    fire(w, d);
    expect(fn).toHaveBeenCalledTimes(want);
  });

  it("a failing handler does not stop the others; a removed one is not run", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const exit = new PageExit(null, null);
    const ran: string[] = [];
    exit.on(() => {
      throw new Error("boom");
    });
    const off = exit.on(() => ran.push("removed"));
    exit.on(() => ran.push("kept"));
    off();
    exit.run();
    expect(ran).toEqual(["kept"]);
  });
});

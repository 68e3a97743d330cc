import { describe, expect, it } from "vitest";
import { isFocusShortcut, matchingCommands } from "./Composer";

const key = (code: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe("the composer's shortcut", () => {
  it.each([
    ["Ctrl+L", key("KeyL", { ctrlKey: true }), true],
    ["L alone", key("KeyL"), false],
    ["Ctrl+Shift+L", key("KeyL", { ctrlKey: true, shiftKey: true }), false],
    ["Ctrl+Alt+L", key("KeyL", { ctrlKey: true, altKey: true }), false],
    ["Ctrl+Meta+L", key("KeyL", { ctrlKey: true, metaKey: true }), false],
    ["Ctrl+K", key("KeyK", { ctrlKey: true }), false],
    ["Ctrl+Slash", key("Slash", { ctrlKey: true }), false],
  ])("%s: %s", (_, e, want) => {
    expect(isFocusShortcut(e)).toBe(want);
  });

  it("is the key's place, whatever letter the layout gives it (Ctrl+Д in the Russian one)", () => {
    expect(isFocusShortcut({ ...key("KeyL", { ctrlKey: true }), key: "д" } as ReturnType<typeof key>)).toBe(true);
  });
});

describe("the commands the input lists", () => {
  const commands = [
    { name: "/help", description: "" },
    { name: "/history", description: "" },
    { name: "tools", description: "" },
  ];
  it.each([
    ["/h", ["/help", "/history"]],
    ["/H", ["/help", "/history"]],
    ["/h ", []],
    ["h", []],
    ["/", ["/help", "/history", "tools"]],
    ["/to", ["/history", "tools"]], // "contains", not "starts with"
    ["/too", ["tools"]],
  ])("%j lists %j", (input, want) => {
    expect(matchingCommands(input, commands).map((c) => c.name)).toEqual(want);
  });
});

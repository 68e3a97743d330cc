import { describe, expect, it } from "vitest";
import {
  agentText,
  deliveryText,
  exportLines,
  exportName,
  layerLabel,
  mergeNewest,
  outcomeView,
  readActivityPage,
  summaryText,
  undoPreview,
  type ActivityEntry,
} from "./activity-format";

const entry = (id: number, over: Partial<ActivityEntry> = {}): ActivityEntry => ({
  id, callId: `c${id}`, agentId: 1, agentName: "Ассистент", tool: "read_file", summary: { path: "a.txt" },
  offeredAt: 1_700_000_000_000, startedAt: null, finishedAt: null, decision: "offered", outcome: "offered",
  refusalCode: "", refusalMessage: "", deniedLayer: "", result: "", delivery: "", deliveredAt: null, undo: "", undoReason: "", undoBefore: null,
  ...over,
});

describe("summaryText", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["read_file", { path: "src/a.ts" }, "src/a.ts"],
    ["read_file", { path: "src/a.ts", offset: 10, limit: 50 }, "src/a.ts · строки 10–59"],
    ["read_file", { path: "a", offset: 3 }, "a · со строки 3"],
    ["read_file", { path: "a", limit: 20 }, "a · не больше 20 строк"],
    ["write_file", { path: "notes/a.txt", bytes: 2048 }, "notes/a.txt · 2.0 KB"],
    ["edit_file", { path: "a.txt", new_bytes: 7, replace_all: true }, "a.txt · замена: 7 B · все вхождения"],
    ["generate_file", { filename: "r.png", bytes: 10, is_binary: true }, "r.png · 10 B · двоичный"],
    ["list_dir", { path: ".", recursive: true }, ". · со вложенными"],
    ["grep", { pattern: "TODO|FIXME", path: "src", include: "*.ts" }, "«TODO|FIXME» · в src · *.ts"],
    ["grep", {}, ""],
    ["write_file", { path: 5, bytes: "x" }, ""],
    ["shell", { command: "rm" }, ""],
  ];
  it.each(cases)("%s %j", (tool, summary, want) => expect(summaryText(tool, summary)).toBe(want));
});

describe("outcome, layer and delivery", () => {
  it.each([
    ["succeeded", "выполнен", "green"],
    ["failed", "ошибка", "red"],
    ["refused", "отклонён", "red"],
    ["cancelled", "отменён", "amber"],
    ["expired", "время истекло", "amber"],
    ["unknown", "неизвестно", "grey"],
    ["running", "выполняется", "accent"],
    ["offered", "ожидает запуска", "grey"],
    ["strange", "strange", "grey"],
  ])("%s", (outcome, label, tone) => {
    expect(outcomeView(outcome).label).toBe(label);
    expect(outcomeView(outcome).tone).toBe(tone);
    expect(outcomeView(outcome).icon).not.toBe("");
  });
  it.each([
    ["owner_allowance", "разрешения владельца"],
    ["run_snapshot", "правила запуска"],
    ["server_agent", "настройки агента на сервере"],
    ["local_device", "запрет на этом компьютере"],
    ["other", "other"],
  ])("layer %s", (layer, want) => expect(layerLabel(layer)).toBe(want));
  it("delivery", () => {
    const at = new Date(2026, 11, 15, 14, 3, 9);
    expect(deliveryText(entry(1, { delivery: "waiting" }), at)).toBe("ждёт подтверждения сервера");
    expect(deliveryText(entry(1, { delivery: "acknowledged", deliveredAt: at.getTime() }), at)).toBe("доставлен 14:03:09");
    expect(deliveryText(entry(1, { delivery: "" }), at)).toBe("");
  });
});

describe("reading the host's page", () => {
  it("keeps what fits and empties what does not", () => {
    const page = readActivityPage({
      entries: [{ id: 3, callId: "c3", tool: "grep", summary: { pattern: "x" }, offeredAt: 5, startedAt: null, outcome: "running" }, "junk"],
      nextBefore: 3,
    });
    expect(page.nextBefore).toBe(3);
    expect(page.entries[0]).toMatchObject({ id: 3, callId: "c3", tool: "grep", summary: { pattern: "x" }, offeredAt: 5, startedAt: null, outcome: "running", agentName: "" });
    expect(page.entries[1]).toMatchObject({ id: 0, callId: "", summary: {}, offeredAt: null });
    expect(readActivityPage(null)).toEqual({ entries: [], nextBefore: null });
    expect(readActivityPage({ entries: {}, nextBefore: "7" })).toEqual({ entries: [], nextBefore: null });
  });
});

describe("mergeNewest", () => {
  const ids = (r: { entries: ActivityEntry[] }) => r.entries.map((e) => e.id);
  const cases: { name: string; shown: number[]; fresh: number[]; more: boolean; want: number[]; reset: boolean }[] = [
    { name: "new records on top, updated ones replaced", shown: [5, 4, 3, 2, 1], fresh: [7, 6, 5, 4], more: true, want: [7, 6, 5, 4, 3, 2, 1], reset: false },
    { name: "nothing new", shown: [3, 2, 1], fresh: [3, 2, 1], more: false, want: [3, 2, 1], reset: false },
    { name: "more new records than a page", shown: [3, 2, 1], fresh: [9, 8, 7], more: true, want: [9, 8, 7], reset: true },
    { name: "cleared elsewhere", shown: [3, 2, 1], fresh: [], more: false, want: [], reset: true },
    { name: "first load", shown: [], fresh: [2, 1], more: false, want: [2, 1], reset: false },
  ];
  it.each(cases)("$name", ({ shown, fresh, more, want, reset }) => {
    const r = mergeNewest(shown.map((i) => entry(i)), { entries: fresh.map((i) => entry(i, { outcome: "succeeded" })), nextBefore: more ? fresh[fresh.length - 1] : null });
    expect(ids(r)).toEqual(want);
    expect(r.reset).toBe(reset);
    if (fresh.includes(want[0])) expect(r.entries[0].outcome).toBe("succeeded");
  });
});

describe("export", () => {
  it("writes one JSON object per line, times in UTC", () => {
    const text = exportLines([
      entry(2, { tool: "write_file", summary: { path: "a", bytes: 3 }, outcome: "succeeded", deliveredAt: 1_700_000_001_000, delivery: "acknowledged" }),
      entry(1, { outcome: "refused", deniedLayer: "run_snapshot" }),
    ]);
    const lines = text.split("\n");
    expect(lines).toHaveLength(3);
    expect(lines[2]).toBe("");
    const first = JSON.parse(lines[0]);
    expect(first).toMatchObject({ callId: "c2", tool: "write_file", summary: { path: "a", bytes: 3 }, outcome: "succeeded", offeredAt: "2023-11-14T22:13:20.000Z", startedAt: null, deliveredAt: "2023-11-14T22:13:21.000Z" });
    expect(JSON.parse(lines[1]).deniedLayer).toBe("run_snapshot");
    expect(exportLines([])).toBe("");
  });
  it("names the file after the local time", () => {
    expect(exportName(new Date(2026, 0, 5, 9, 7))).toBe("activity-2026-01-05-0907.jsonl");
  });

  it("the user's revert reads as the user's, with the file put back", () => {
    const e = entry(3, { tool: "undo", agentId: 0, agentName: "", summary: { by: "user", callId: "c1", path: "/w/a.txt" } });
    expect(agentText(e)).toBe("Вы");
    expect(summaryText(e.tool, e.summary)).toBe("возвращён /w/a.txt");
    // Records name the file below the workspace now; older ones, with the whole path, read as before.
    expect(summaryText("undo", { by: "user", callId: "c1", path: "notes/a.txt" })).toBe("возвращён notes/a.txt");
  });

  it("says what a revert will bring back", () => {
    expect(undoPreview({ existed: false, size: 0, head: "" })).toBe("Отмена удалит файл");
    expect(undoPreview({ existed: true, size: 12, head: "one\ntwo" })).toBe("Отмена вернёт прежнее содержимое — 12 B: «one ⏎ two»");
    expect(undoPreview({ existed: true, size: 9, head: "" })).toBe("Отмена вернёт прежнее содержимое — 9 B (двоичный)");
    expect(undoPreview({ existed: true, size: 0, head: "" })).toBe("Отмена вернёт прежнее содержимое — 0 B");
  });
});

import { describe, expect, it, vi } from "vitest";
import { durationText, messageTime, parseTook, plural, sizeText } from "../../lib/format";
import type { ChatMessage } from "./messages/message";
import { clipDetail, contextMeter, timelineItems, toolBlockHeader, typingName, type ToolEntry } from "./timeline-items";

let nextId = 1;
const msg = (role: string, extra: Partial<ChatMessage> = {}): ChatMessage =>
  ({ id: nextId++, agent_id: 1, channel: "chat", user_id: 0, role, content: "", tool_calls: null, tool_call_id: null, tool_name: null, reasoning: null, created_at: "", attachments: null, ...extra }) as ChatMessage;
const tools = (title: string, extra: Partial<ChatMessage> = {}) => msg("tool_iteration", { content: JSON.stringify({ title, entries: [] }), ...extra });
const shown = (list: ChatMessage[], ask: string | null = null) =>
  timelineItems(list, ask).map((i) => `${i.kind}:${i.kind === "tools" ? i.title : i.kind === "divider" ? i.text : i.message.content}`);

describe("which messages the timeline shows", () => {
  it.each([
    [
      "hidden roles are left out; dividers and bubbles stay",
      [msg("system"), msg("summary"), msg("tool"), msg("memory_context"), msg("user", { content: "q" }), msg("topic_break"), msg("interrupted"), msg("assistant", { content: "a" })],
      ["bubble:q", "divider:Новая тема", "divider:Прервано", "bubble:a"],
    ],
    [
      "a cron turn of trigger, two tool blocks and two replies shows only the last reply, as a card",
      [msg("user", { channel: "cron", content: "tick" }), tools("t1"), msg("assistant", { channel: "cron", content: "r1" }), tools("t2"), msg("assistant", { channel: "cron", content: "r2" }), msg("user", { content: "next" })],
      ["schedule:r2", "bubble:next"],
    ],
    [
      "a heartbeat trigger without a reply is not shown; a tool block held before it goes with it",
      [tools("held"), msg("user", { channel: "heartbeat", content: "beat" }), tools("in run")],
      [],
    ],
    [
      "tool blocks outside schedule runs are drawn; one whose content is not JSON is not",
      [tools("Чтение"), msg("tool_iteration", { content: "not json" }), msg("tool_iteration", { content: '{"entries":[]}', tool_name: "grep" }), msg("tool_iteration", { content: '{"title":"x"}' })],
      ["tools:Чтение", "tools:grep"],
    ],
  ])("%s", (_n, list, want) => {
    expect(shown(list)).toEqual(want);
  });

  it("hides the assistant message that carries the pending question", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const carrier = msg("assistant", { content: "asking", tool_calls: '[{"id":"c1","name":"ask_user"}]' });
    const broken = msg("assistant", { content: "broken", tool_calls: '[{"name":"ask_user"' });
    expect(shown([carrier, broken], "c1")).toEqual(["bubble:broken"]);
    expect(shown([carrier], "other")).toEqual(["bubble:asking"]);
    expect(warn).toHaveBeenCalledWith("[chatMerge] malformed tool_calls JSON in ask-user gate");
    warn.mockRestore();
  });
});

describe("tool block header", () => {
  const e = (status: string, extra: Partial<ToolEntry> = {}): ToolEntry => ({ tool: "read_file", status, ...extra });
  it.each([
    ["took values are summed", [e("completed", { took: "1.5s" }), e("completed", { took: "500ms" })], "T (2) · 2.0s"],
    ["timed entries give the span", [e("completed", { started_at: "2026-01-01T10:00:00Z", completed_at: "2026-01-01T10:00:02Z", took: "9s" }), e("completed", { started_at: "2026-01-01T10:00:01Z", completed_at: "2026-01-01T10:01:31Z" })], "T (2) · 1.5m"],
    ["a span the one-second stamps cannot resolve gives the sum of took", [e("completed", { started_at: "2026-01-01T10:00:00Z", completed_at: "2026-01-01T10:00:00Z", took: "300ms" })], "T (1) · 300ms"],
    ["a span under a second longer than the sum stays", [e("completed", { started_at: "2026-01-01T10:00:00.000Z", completed_at: "2026-01-01T10:00:00.800Z", took: "300ms" })], "T (1) · 800ms"],
    ["an end before the start gives no total", [e("completed", { started_at: "2026-01-01T10:00:05Z", completed_at: "2026-01-01T10:00:01Z" })], "T (1)"],
    ["unparseable took counts as nothing", [e("completed", { took: "soon" })], "T (1)"],
    ["3 errors", [e("error"), e("error"), e("error")], "T (3) 3 ошибки"],
    ["1 error", [e("error"), e("completed")], "T (2) 1 ошибка"],
    ["21 errors take the form of 1", Array.from({ length: 21 }, () => e("error")), "T (21) 21 ошибка"],
    ["25 errors", Array.from({ length: 25 }, () => e("error")), "T (25) 25 ошибок"],
  ])("%s", (_n, entries, want) => {
    expect(toolBlockHeader("T", entries)).toBe(want);
  });
});

describe("formats", () => {
  it.each([
    ["1m30.5s", 90_500],
    ["250ms", 250],
    ["1h2m", 3_720_000],
    ["3us", 0.003],
    ["1.5 s", null],
    ["", null],
    ["5x", null],
  ])("took %j is %j ms", (text, want) => {
    expect(parseTook(text)).toBe(want);
  });

  it("durations, sizes and plurals", () => {
    expect([durationText(999.6), durationText(1500), durationText(90_000), durationText(5_400_000)]).toEqual(["1000ms", "1.5s", "1.5m", "1.5h"]);
    expect([sizeText(1023), sizeText(1536), sizeText(52_428_800)]).toEqual(["1023 B", "1.5 KB", "50.0 MB"]);
    expect([1, 2, 5, 11, 21, 22].map((n) => plural(n, ["факт", "факта", "фактов"]))).toEqual(["1 факт", "2 факта", "5 фактов", "11 фактов", "21 факт", "22 факта"]);
  });

  it("message time: clock only for today", () => {
    const now = new Date(2026, 11, 15, 18, 0, 0);
    expect(messageTime(new Date(2026, 11, 15, 9, 5, 7).toISOString(), now, "ru-RU")).toBe("09:05:07");
    expect(messageTime(new Date(2026, 11, 3, 9, 5, 7).toISOString(), now, "ru-RU")).toBe("3 дек. 09:05:07");
  });

  it("message time: a language the engine refuses (a system in the C locale) falls back to the page's", () => {
    const now = new Date(2026, 11, 15, 18, 0, 0);
    const older = new Date(2026, 11, 3, 9, 5, 7).toISOString();
    for (const lang of ["c", "C", "en_US.UTF-8", "", "x"]) expect(messageTime(older, now, lang)).toBe("3 дек. 09:05:07");
    expect(messageTime(older, now, "en-US")).toBe("Dec 3 09:05:07");
  });

  it("a technical detail is clipped at 4,000 characters without splitting a pair", () => {
    expect(clipDetail("x".repeat(5000))).toBe(`${"x".repeat(4000)}…`);
    expect(clipDetail(`${"x".repeat(3999)}😀tail`)).toBe(`${"x".repeat(3999)}…`);
  });
});

describe("one name for the agent; the meter once its maximum is known", () => {
  const agent = { label: "Мира", name: "Ассистент" };
  it.each([
    ["the agent's own name", "Ассистент", "Мира"],
    ["no name in the frame", "", "Мира"],
    ["the label itself", "Мира", "Мира"],
    ["a helper agent's name", "Рецензент", "Рецензент"],
  ])("typing line: %s", (_n, thinking, want) => {
    expect(typingName(thinking, agent)).toBe(want);
  });

  it.each([
    [0, 0, null],
    [500, 0, null],
    [0, 128_000, "Контекст: 0 / 128000"],
    [1_500, 128_000, "Контекст: 1500 / 128000"],
  ])("meter for %i of %i", (used, max, want) => {
    expect(contextMeter(used, max, String)).toBe(want);
  });
});

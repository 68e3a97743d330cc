import { describe, expect, it } from "vitest";
import { relativeTime } from "./format";

const NOW = Date.parse("2026-12-15T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe("relative time", () => {
  it.each([
    ["now", ago(0), "только что"],
    ["59 s", ago(59_999), "только что"],
    ["in the future (clock skew)", ago(-5 * MIN), "только что"],
    ["1 min", ago(MIN), "1 мин назад"],
    ["59 min 59 s", ago(HOUR - 1000), "59 мин назад"],
    ["1 h", ago(HOUR), "1 ч назад"],
    ["23 h 59 min", ago(DAY - MIN), "23 ч назад"],
    ["exactly one day", ago(DAY), "вчера"],
    ["one day and 23 h", ago(2 * DAY - HOUR), "вчера"],
    ["2 days", ago(2 * DAY), "2 дн назад"],
    ["6 days 23 h", ago(7 * DAY - HOUR), "6 дн назад"],
    ["7 days: the date", ago(7 * DAY), "8 дек."],
    ["last year: the date", "2025-03-01T10:00:00Z", "1 мар."],
    ["a time with an offset", "2026-12-15T14:30:00+03:00", "30 мин назад"],
    ["not a time", "вчера вечером", ""],
    ["empty", "", ""],
  ])("%s", (_name, when, want) => {
    expect(relativeTime(when, NOW)).toBe(want);
  });
});

// Display formats of the chat and the panels: message times, relative times, durations,
// sizes and Russian plural forms.
const LOCALE = "ru-RU";

const pluralRules = new Intl.PluralRules("ru");
// forms: [one, few, many] — "1 ошибка", "3 ошибки", "5 ошибок"; 21 takes "one", 11 "many".
export function plural(n: number, forms: readonly [string, string, string]): string {
  const rule = pluralRules.select(n);
  return `${n} ${rule === "one" ? forms[0] : rule === "few" ? forms[1] : forms[2]}`;
}

const pad2 = (n: number) => String(n).padStart(2, "0");
const clock = (d: Date) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
const dayMonth = (d: Date, lang: string) => dateFormat(lang, { day: "numeric", month: "short" }).format(d);

// The language's format, or the page's own when the engine refuses the language: a system
// whose locale is "C" gives the page a tag such as "c", on which Intl throws.
function dateFormat(lang: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  try {
    return new Intl.DateTimeFormat(lang, options);
  } catch {
    return new Intl.DateTimeFormat(LOCALE, options);
  }
}

function pageLanguage(): string {
  return (typeof navigator !== "undefined" && navigator.language) || LOCALE;
}

// "14:03:09" for today's messages, "3 дек. 14:03:09" for older ones; empty for a bad time.
export function messageTime(iso: string, now = new Date(), lang = pageLanguage()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? clock(d) : `${dayMonth(d, lang)} ${clock(d)}`;
}

export function relativeTime(iso: string, now = Date.now()): string {
  const t = new Date(iso).getTime();
  if (Number.isNaN(t)) return "";
  const min = Math.floor((now - t) / 60_000);
  if (min < 1) return "только что";
  if (min < 60) return `${min} мин назад`;
  const h = Math.floor(min / 60);
  if (h < 24) return `${h} ч назад`;
  const days = Math.floor(h / 24);
  if (days === 1) return "вчера";
  if (days < 7) return `${days} дн назад`;
  return dayMonth(new Date(t), LOCALE);
}

export function durationText(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 3_600_000) return `${(ms / 60_000).toFixed(1)}m`;
  return `${(ms / 3_600_000).toFixed(1)}h`;
}

const UNIT_MS: Record<string, number> = { ns: 1e-6, us: 1e-3, "µs": 1e-3, ms: 1, s: 1000, m: 60_000, h: 3_600_000 };
const TOOK = /(\d+(?:\.\d+)?|\.\d+)(ns|us|µs|ms|s|m|h)/gy;

// A duration as the server writes it ("1m30.5s", "250ms") in milliseconds; null when the text
// is not made entirely of number–unit pairs.
export function parseTook(text: string | null | undefined): number | null {
  if (!text) return null;
  TOOK.lastIndex = 0;
  let total = 0;
  let end = 0;
  for (let m = TOOK.exec(text); m; m = TOOK.exec(text)) {
    total += Number(m[1]) * UNIT_MS[m[2]];
    end = TOOK.lastIndex;
  }
  return end === text.length ? total : null;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function clockTime(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleTimeString(LOCALE, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// "был в сети …": how long ago a time was, in whole units rounded down. A time in the future
// (the server's clock ahead of ours) reads as "только что"; a time that does not parse gives
// the empty text, and the caller leaves the part out.
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const dayMonth = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "short" });

export function relativeTime(when: string, now: number): string {
  const t = Date.parse(when);
  if (Number.isNaN(t)) return "";
  const diff = Math.max(0, now - t);
  if (diff < MINUTE) return "только что";
  if (diff < HOUR) return `${Math.floor(diff / MINUTE)} мин назад`;
  if (diff < DAY) return `${Math.floor(diff / HOUR)} ч назад`;
  const days = Math.floor(diff / DAY);
  if (days === 1) return "вчера";
  if (days < 7) return `${days} дн назад`;
  return dayMonth.format(t);
}

// The activity record's records as the host sends them, and how the panel words them: the
// summary of a call's arguments, its outcome with tone and icon, the delivery, the denying
// layer, the merge of a fresh first page into what is shown, and the JSON Lines export.
import type { ActivityEntry, ActivityPage } from "../../lib/bridge/activity";
import { messageTime, sizeText } from "../../lib/format";

export { readActivityEntry, readActivityPage } from "../../lib/bridge/activity";
export type { ActivityEntry, ActivityFilter, ActivityPage } from "../../lib/bridge/activity";

export const TOOLS = ["read_file", "write_file", "edit_file", "generate_file", "list_dir", "grep"] as const;

export const OUTCOMES: [string, string][] = [
  ["succeeded", "выполнен"],
  ["failed", "ошибка"],
  ["refused", "отклонён"],
  ["cancelled", "отменён"],
  ["expired", "время истекло"],
  ["unknown", "неизвестно"],
  ["running", "выполняется"],
  ["offered", "ожидает запуска"],
];

export type Tone = "green" | "red" | "amber" | "grey" | "accent";

export interface OutcomeView {
  label: string;
  tone: Tone;
  icon: string;
}

const OUTCOME_VIEW: Record<string, OutcomeView> = {
  succeeded: { label: "выполнен", tone: "green", icon: "✓" },
  failed: { label: "ошибка", tone: "red", icon: "✕" },
  refused: { label: "отклонён", tone: "red", icon: "⊘" },
  cancelled: { label: "отменён", tone: "amber", icon: "■" },
  expired: { label: "время истекло", tone: "amber", icon: "⌛" },
  unknown: { label: "неизвестно", tone: "grey", icon: "?" },
  running: { label: "выполняется", tone: "accent", icon: "▶" },
  offered: { label: "ожидает запуска", tone: "grey", icon: "…" },
};

export function outcomeView(outcome: string): OutcomeView {
  return OUTCOME_VIEW[outcome] ?? { label: outcome || "—", tone: "grey", icon: "·" };
}

const LAYERS: Record<string, string> = {
  server_agent: "настройки агента на сервере",
  owner_allowance: "разрешения владельца",
  run_snapshot: "правила запуска",
  local_device: "запрет на этом компьютере",
};

export function layerLabel(layer: string): string {
  return LAYERS[layer] ?? layer;
}

// "ждёт подтверждения сервера", "доставлен 14:03:09", or "" when nothing is to be delivered.
export function deliveryText(e: ActivityEntry, now = new Date()): string {
  if (e.delivery === "waiting") return "ждёт подтверждения сервера";
  if (e.delivery === "acknowledged") return e.deliveredAt ? `доставлен ${messageTime(new Date(e.deliveredAt).toISOString(), now)}` : "доставлен";
  return "";
}

type Obj = Record<string, unknown>;
const text = (s: Obj, k: string) => (typeof s[k] === "string" ? (s[k] as string) : "");
const int = (s: Obj, k: string) => (typeof s[k] === "number" && Number.isFinite(s[k]) ? (s[k] as number) : null);

// One short line for the arguments: the path or pattern first, then what qualifies it.
export function summaryText(tool: string, s: Obj): string {
  const parts: string[] = [];
  const bytes = int(s, "bytes");
  switch (tool) {
    case "read_file": {
      parts.push(text(s, "path"));
      const offset = int(s, "offset");
      const limit = int(s, "limit");
      if (offset !== null && limit !== null) parts.push(`строки ${offset}–${offset + Math.max(limit, 1) - 1}`);
      else if (offset !== null) parts.push(`со строки ${offset}`);
      else if (limit !== null) parts.push(`не больше ${limit} строк`);
      break;
    }
    case "write_file":
      parts.push(text(s, "path"));
      if (bytes !== null) parts.push(sizeText(bytes));
      break;
    case "edit_file": {
      parts.push(text(s, "path"));
      const n = int(s, "new_bytes");
      if (n !== null) parts.push(`замена: ${sizeText(n)}`);
      if (s.replace_all === true) parts.push("все вхождения");
      break;
    }
    case "generate_file":
      parts.push(text(s, "filename"));
      if (bytes !== null) parts.push(sizeText(bytes));
      if (s.is_binary === true) parts.push("двоичный");
      break;
    case "list_dir":
      parts.push(text(s, "path"));
      if (s.recursive === true) parts.push("со вложенными");
      break;
    case "grep": {
      const pattern = text(s, "pattern");
      if (pattern) parts.push(`«${pattern}»`);
      const path = text(s, "path");
      if (path) parts.push(`в ${path}`);
      const include = text(s, "include");
      if (include) parts.push(include);
      break;
    }
    case "undo":
      parts.push(`возвращён ${text(s, "path")}`);
      break;
    default:
      break;
  }
  return parts.filter((p) => p !== "").join(" · ");
}

// The fresh first page merged into what is shown: fresh records replace their older copies and
// come first; older pages already loaded stay below them. When the fresh page does not reach
// what is shown (more new records than a page), it replaces everything.
export function mergeNewest(shown: ActivityEntry[], fresh: ActivityPage): { entries: ActivityEntry[]; reset: boolean } {
  if (fresh.entries.length === 0) return { entries: [], reset: true };
  const oldestFresh = fresh.entries[fresh.entries.length - 1].id;
  const newestShown = shown.length > 0 ? shown[0].id : 0;
  if (fresh.nextBefore !== null && oldestFresh > newestShown) return { entries: fresh.entries, reset: true };
  return { entries: [...fresh.entries, ...shown.filter((e) => e.id < oldestFresh)], reset: false };
}

const iso = (ms: number | null) => (ms ? new Date(ms).toISOString() : null);

// One JSON object per line, times as ISO 8601 in UTC, in the order shown.
export function exportLines(entries: ActivityEntry[]): string {
  return entries
    .map((e) =>
      JSON.stringify({
        callId: e.callId,
        offeredAt: iso(e.offeredAt),
        startedAt: iso(e.startedAt),
        finishedAt: iso(e.finishedAt),
        agentId: e.agentId,
        agentName: e.agentName,
        tool: e.tool,
        summary: e.summary,
        decision: e.decision,
        outcome: e.outcome,
        refusalCode: e.refusalCode,
        refusalMessage: e.refusalMessage,
        deniedLayer: e.deniedLayer,
        result: e.result,
        delivery: e.delivery,
        deliveredAt: iso(e.deliveredAt),
      }) + "\n",
    )
    .join("");
}

// "activity-2026-12-15-1403.jsonl", local time.
export function exportName(now = new Date()): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `activity-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}-${p(now.getHours())}${p(now.getMinutes())}.jsonl`;
}

export function agentText(e: ActivityEntry): string {
  if (e.tool === "undo") return "Вы";
  return e.agentName || `агент ${e.agentId}`;
}

// What the revert will do, in one line: the file removed, or its earlier content (size, first lines).
export function undoPreview(b: { existed: boolean; size: number; head: string }): string {
  if (!b.existed) return "Отмена удалит файл";
  const head = b.head === "" ? (b.size === 0 ? "" : " (двоичный)") : `: «${b.head.replace(/\r?\n/g, " ⏎ ")}»`;
  return `Отмена вернёт прежнее содержимое — ${sizeText(b.size)}${head}`;
}

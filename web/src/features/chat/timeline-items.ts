// What the timeline draws for a sorted message list: hidden roles and the pending question's
// carrier left out, schedule-started turns folded to their last reply, recorded tool batches
// as tool blocks, dividers, and bubbles for everything else.
import { durationText, parseTook, plural } from "../../lib/format";
import type { ChatMessage } from "./messages/message";
import type { ToolEntry as LiveToolEntry } from "./session/state";

// An entry of a recorded tool batch: a live entry as the server stored it, where only the tool
// and the status are sure to be there.
export type ToolEntry = Pick<LiveToolEntry, "tool" | "status"> & Partial<LiveToolEntry>;

export type TimelineItem =
  | { kind: "bubble"; message: ChatMessage }
  | { kind: "schedule"; message: ChatMessage }
  | { kind: "tools"; message: ChatMessage; title: string; entries: ToolEntry[] }
  | { kind: "divider"; message: ChatMessage; text: string };

const HIDDEN_ROLES = new Set(["summary", "system", "tool_call_history", "memory_context", "tool"]);
const isSchedule = (m: ChatMessage) => m.channel === "cron" || m.channel === "heartbeat";
const isTalk = (m: ChatMessage) => m.role === "user" || m.role === "assistant";

// The id of the ask_user call an assistant message carries, if any.
function askUserCallId(m: ChatMessage): string | null {
  if (m.role !== "assistant" || !m.tool_calls || !m.tool_calls.includes('"name":"ask_user"')) return null;
  try {
    const calls: unknown = JSON.parse(m.tool_calls);
    if (!Array.isArray(calls)) return null;
    for (const c of calls) {
      if (c && typeof c === "object" && c.name === "ask_user" && typeof c.id === "string" && c.id !== "") return c.id;
    }
  } catch {
    console.warn("[chatMerge] malformed tool_calls JSON in ask-user gate");
  }
  return null;
}

// Messages of schedule-started turns that are not shown: every message of a run except its last reply.
function scheduleHidden(list: ChatMessage[]): Set<ChatMessage> {
  const hidden = new Set<ChatMessage>();
  let run: ChatMessage[] = [];
  let reply = -1;
  let holding: ChatMessage[] = [];
  const close = () => {
    run.forEach((m, i) => i !== reply && hidden.add(m));
    run = [];
    reply = -1;
  };
  for (const m of list) {
    if (isTalk(m) && isSchedule(m)) {
      if (m.role === "user") {
        close();
        run = holding;
        holding = [];
      }
      if (m.role === "assistant") reply = run.length;
      run.push(m);
    } else if (m.role === "tool_iteration") {
      if (run.length > 0) run.push(m);
      else holding.push(m);
    } else {
      close();
      holding = [];
    }
  }
  close();
  return hidden;
}

const parsedBlocks = new WeakMap<ChatMessage, { title: string; entries: ToolEntry[] } | null>();

// A message's tool block, parsed once per message object.
export function parseToolBlock(m: ChatMessage): { title: string; entries: ToolEntry[] } | null {
  if (!parsedBlocks.has(m)) parsedBlocks.set(m, readToolBlock(m));
  return parsedBlocks.get(m)!;
}

function readToolBlock(m: ChatMessage): { title: string; entries: ToolEntry[] } | null {
  try {
    const c: unknown = JSON.parse(m.content);
    if (!c || typeof c !== "object" || !Array.isArray((c as { entries?: unknown }).entries)) return null;
    const { title, entries } = c as { title?: unknown; entries: ToolEntry[] };
    return { title: typeof title === "string" && title !== "" ? title : m.tool_name || "Выполняю действия", entries };
  } catch {
    return null;
  }
}

export function timelineItems(sorted: ChatMessage[], pendingAskCallId: string | null): TimelineItem[] {
  const hiddenRuns = scheduleHidden(sorted);
  const items: TimelineItem[] = [];
  for (const m of sorted) {
    if (pendingAskCallId && askUserCallId(m) === pendingAskCallId) continue;
    if (HIDDEN_ROLES.has(m.role) || hiddenRuns.has(m)) continue;
    if (m.role === "tool_iteration") {
      const block = parseToolBlock(m);
      if (block) items.push({ kind: "tools", message: m, ...block });
    } else if (m.role === "topic_break" || m.role === "interrupted") {
      items.push({ kind: "divider", message: m, text: m.role === "topic_break" ? "Новая тема" : "Прервано" });
    } else {
      items.push({ kind: isSchedule(m) ? "schedule" : "bubble", message: m });
    }
  }
  return items;
}

// Total duration of a tool block: the span of the timed entries, else the sum of `took`. The
// stamps come in whole seconds: a span under one second that is shorter than the sum cannot be
// told from them, and the sum is shown.
export function toolBlockTotal(entries: ToolEntry[]): number | null {
  const sum = entries.reduce((acc, e) => acc + (parseTook(e.took) ?? 0), 0);
  const timed = entries.filter((e) => e.started_at && e.completed_at);
  if (timed.length > 0) {
    const start = Math.min(...timed.map((e) => Date.parse(e.started_at!)));
    const end = Math.max(...timed.map((e) => Date.parse(e.completed_at!)));
    if (!Number.isFinite(start) || !Number.isFinite(end) || end < start) return null;
    return end - start < 1000 && sum > end - start ? sum : end - start;
  }
  return sum > 0 ? sum : null;
}

export function toolBlockHeader(title: string, entries: ToolEntry[]): string {
  const total = toolBlockTotal(entries);
  const errors = entries.filter((e) => e.status === "error").length;
  let text = `${title} (${entries.length})`;
  if (total !== null) text += ` · ${durationText(total)}`;
  if (errors > 0) text += ` ${plural(errors, ["ошибка", "ошибки", "ошибок"])}`;
  return text;
}

// The typing line names this agent as its bubbles do (its label); another name (a helper
// agent's) as the frame gives it.
export function typingName(thinking: string, agent: { label: string; name?: string }): string {
  return thinking === "" || thinking === agent.name || thinking === agent.label ? agent.label : thinking;
}

// The context meter, only once its maximum is known.
export function contextMeter(used: number, max: number, format: (n: number) => string): string | null {
  return max > 0 ? `Контекст: ${format(used)} / ${format(max)}` : null;
}

// A technical detail is shown at most 4,000 characters long, never splitting a surrogate pair.
export function clipDetail(detail: string, max = 4000): string {
  if (detail.length <= max) return detail;
  let cut = max;
  const code = detail.charCodeAt(cut - 1);
  if (code >= 0xd800 && code <= 0xdbff) cut -= 1;
  return `${detail.slice(0, cut)}…`;
}

// The display order of a chat list: server messages by id, and each local copy right after
// the server message that was newest when it was added (its `sort_anchor`); a local copy
// without an anchor goes last. Ties keep the list's order.
import { isServerMessage, type ChatMessage } from "./message";

const LAST = Number.MAX_SAFE_INTEGER; // 2^53 - 1

function position(m: ChatMessage): number {
  if (isServerMessage(m)) return m.id;
  return typeof m.sort_anchor === "number" ? m.sort_anchor + 0.5 : LAST;
}

export function sortedMessages(list: ChatMessage[]): ChatMessage[] {
  return list
    .map((m, i) => ({ m, i, p: position(m) }))
    .sort((a, b) => a.p - b.p || a.i - b.i)
    .map((e) => e.m);
}

// The id of the oldest server message, from which older history is asked for.
export function oldestServerId(list: ChatMessage[]): number | null {
  const first = sortedMessages(list).find(isServerMessage);
  return first ? first.id : null;
}

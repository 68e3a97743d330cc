// Folding a page of server history into the chat's list without losing or doubling a
// message. The list mixes server messages (positive ids) with local copies the server has not
// confirmed yet; a local copy is matched to its server message by `client_temp_id`, else (only
// to a server message without one, stored after the copy's `match_after`) by what it says: a
// tool batch by its calls' ids, any other message by role and trimmed content.
import { isServerMessage, normalizeMessage, viewKey, type ChatMessage } from "./message";

// A tool batch is told by its calls, never by its serialised text (key order differs between
// the page and the server); one whose entries carry no call ids by its title and tool names.
function matchKey(m: ChatMessage): string {
  if (m.role === "tool_iteration") {
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(m.content ?? "");
    } catch {
      // Unreadable content: matched as text below.
    }
    const content = parsed !== null && typeof parsed === "object" ? (parsed as Record<string, unknown>) : null;
    const entries = Array.isArray(content?.entries) ? (content.entries as unknown[]) : null;
    if (entries !== null) {
      const field = (e: unknown, k: string) => (e !== null && typeof e === "object" ? String((e as Record<string, unknown>)[k] ?? "") : "");
      const ids = entries.map((e) => field(e, "call_id"));
      if (ids.length > 0 && ids.every((id) => id !== "")) return `tool_iteration\u0000ids\u0000${ids.join("\u0000")}`;
      return `tool_iteration\u0000tools\u0000${String(content?.title ?? "")}\u0000${entries.map((e) => field(e, "tool")).join("\u0000")}`;
    }
  }
  return `${m.role}\u0000${(m.content ?? "").trim()}`;
}

interface FailureMark {
  turn_failed: true;
  error_detail?: string;
}

export function chatMerge(local: ChatMessage[], serverBatch: ChatMessage[]): ChatMessage[] {
  if (serverBatch.length === 0) return local;
  if (!isServerMessage(serverBatch[0])) {
    console.warn("[chatMerge] aborting merge: first server id is not a positive number");
    return local;
  }
  const batch = serverBatch.map(normalizeMessage);

  const byId = new Map<number, number>();
  const byTemp = new Map<string, number>();
  const byKey = new Map<string, number[]>(); // batch entries without client_temp_id, oldest first
  batch.forEach((m, i) => {
    if (!byId.has(m.id)) byId.set(m.id, i);
    if (m.client_temp_id) {
      if (!byTemp.has(m.client_temp_id)) byTemp.set(m.client_temp_id, i);
    } else {
      const key = matchKey(m);
      byKey.set(key, [...(byKey.get(key) ?? []), i]);
    }
  });
  const usedByContent = new Set<number>();

  const out: ChatMessage[] = [];
  const aside: ChatMessage[] = [];
  const outputIdx = new Set<number>(); // batch entries already placed
  const keptIds = new Set<number>(); // server messages kept from the local list
  const markById = new Map<number, FailureMark>();
  const markByIdx = new Map<number, FailureMark>();
  // The timeline key of the local message each batch entry takes the place of.
  const keyById = new Map<number, string>();
  const keyByIdx = new Map<number, string>();
  // The detail travels only when the local copy has one; otherwise the server's own stays.
  const markOf = (m: ChatMessage): FailureMark =>
    m.error_detail ? { turn_failed: true, error_detail: m.error_detail } : { turn_failed: true };

  const localById = new Map<number, ChatMessage>();
  for (const m of local) if (isServerMessage(m) && !localById.has(m.id)) localById.set(m.id, m);

  for (const m of local) {
    if (isServerMessage(m)) {
      if (byId.has(m.id)) {
        if (m.turn_failed) markById.set(m.id, markOf(m));
        if (!keyById.has(m.id)) keyById.set(m.id, viewKey(m));
      } else if (!keptIds.has(m.id)) {
        keptIds.add(m.id);
        out.push(m);
      }
      continue;
    }
    const tempIdx = m.client_temp_id !== undefined ? byTemp.get(m.client_temp_id) : undefined;
    if (tempIdx !== undefined) {
      if (!outputIdx.has(tempIdx)) {
        outputIdx.add(tempIdx);
        out.push(keyed(batch[tempIdx], viewKey(m)));
      }
      continue;
    }
    // Only a server message stored after the copy was made can be its stored form: an older
    // "да" is another message.
    const after = m.match_after ?? 0;
    const idx = m.persist_failed
      ? undefined
      : (byKey.get(matchKey(m)) ?? []).find((i) => !usedByContent.has(i) && batch[i].id > after);
    if (idx !== undefined) {
      usedByContent.add(idx);
      if (!keyByIdx.has(idx)) keyByIdx.set(idx, viewKey(m));
      if (m.turn_failed && !outputIdx.has(idx) && !markByIdx.has(idx)) markByIdx.set(idx, markOf(m));
      continue;
    }
    aside.push(m);
  }

  const placedIds = new Set<number>([...keptIds]);
  for (const i of outputIdx) placedIds.add(batch[i].id);
  batch.forEach((m, i) => {
    if (outputIdx.has(i)) return;
    // A batch that repeats an id keeps its first copy only.
    if (isServerMessage(m) && placedIds.has(m.id)) return;
    if (isServerMessage(m)) placedIds.add(m.id);
    const mark = markByIdx.get(i) ?? markById.get(m.id);
    const fresh = keyed(mark ? { ...m, ...mark } : m, keyByIdx.get(i) ?? keyById.get(m.id));
    out.push(sameOrNew(localById.get(m.id), fresh));
  });
  return out.concat(aside);
}

// A batch entry drawn under the key of the local message it replaces.
function keyed(m: ChatMessage, key: string | undefined): ChatMessage {
  return key === undefined || key === viewKey(m) ? m : { ...m, local_key: key };
}

// The list's own object when the server's copy says the same, so that whatever is drawn from
// it is not drawn again.
function sameOrNew(own: ChatMessage | undefined, fresh: ChatMessage): ChatMessage {
  return own !== undefined && JSON.stringify(own) === JSON.stringify(fresh) ? own : fresh;
}

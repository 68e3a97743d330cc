// Folding a page of server history into the chat's list without losing or doubling a
// message. The list mixes server messages (positive ids) with local copies the server has not
// confirmed yet; a local copy is matched to its server message by `client_temp_id`, else by
// role and trimmed content.
import { isServerMessage, normalizeMessage, type ChatMessage } from "./message";

const contentKey = (m: ChatMessage): string => `${m.role}\u0000${(m.content ?? "").trim()}`;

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
  const keyCount = new Map<string, number>();
  batch.forEach((m, i) => {
    if (!byId.has(m.id)) byId.set(m.id, i);
    if (m.client_temp_id) {
      if (!byTemp.has(m.client_temp_id)) byTemp.set(m.client_temp_id, i);
    } else {
      keyCount.set(contentKey(m), (keyCount.get(contentKey(m)) ?? 0) + 1);
    }
  });

  const out: ChatMessage[] = [];
  const aside: ChatMessage[] = [];
  const outputIdx = new Set<number>(); // batch entries already placed
  const keptIds = new Set<number>(); // server messages kept from the local list
  const markById = new Map<number, FailureMark>();
  const markByIdx = new Map<number, FailureMark>();
  // The detail travels only when the local copy has one; otherwise the server's own stays.
  const markOf = (m: ChatMessage): FailureMark =>
    m.error_detail ? { turn_failed: true, error_detail: m.error_detail } : { turn_failed: true };

  const localById = new Map<number, ChatMessage>();
  for (const m of local) if (isServerMessage(m) && !localById.has(m.id)) localById.set(m.id, m);

  for (const m of local) {
    if (isServerMessage(m)) {
      if (byId.has(m.id)) {
        if (m.turn_failed) markById.set(m.id, markOf(m));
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
        out.push(batch[tempIdx]);
      }
      continue;
    }
    const key = contentKey(m);
    const count = keyCount.get(key) ?? 0;
    if (count > 0 && !m.persist_failed) {
      keyCount.set(key, count - 1);
      if (m.turn_failed) {
        const idx = batch.findIndex(
          (s, i) => !s.client_temp_id && !outputIdx.has(i) && !markByIdx.has(i) && contentKey(s) === key,
        );
        if (idx >= 0) markByIdx.set(idx, markOf(m));
      }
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
    out.push(sameOrNew(localById.get(m.id), mark ? { ...m, ...mark } : m));
  });
  return out.concat(aside);
}

// The list's own object when the server's copy says the same, so that whatever is drawn from
// it is not drawn again.
function sameOrNew(own: ChatMessage | undefined, fresh: ChatMessage): ChatMessage {
  return own !== undefined && JSON.stringify(own) === JSON.stringify(fresh) ? own : fresh;
}

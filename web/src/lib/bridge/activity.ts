// The activity record's records as App.ListActivity sends them, and their readers: unknown keys
// are ignored, missing or mistyped ones take their empty value (times: null).

export interface ActivityEntry {
  id: number;
  callId: string;
  agentId: number;
  agentName: string;
  tool: string;
  summary: Record<string, unknown>;
  offeredAt: number | null;
  startedAt: number | null;
  finishedAt: number | null;
  decision: string;
  outcome: string; // refused, offered, running, succeeded, failed, cancelled, expired, unknown
  refusalCode: string;
  refusalMessage: string;
  deniedLayer: string;
  result: string;
  delivery: string; // "", waiting, acknowledged
  deliveredAt: number | null;
  // write_file, edit_file, generate_file: "available", "reverted" or "unavailable" (with a reason:
  // too_large, expired, not_written, no_preimage); "" for the other tools.
  undo: string;
  undoReason: string;
  // While "available": what a revert brings back (head: the first lines of text, "" for binary).
  undoBefore: UndoBefore | null;
}

export interface UndoBefore {
  existed: boolean;
  size: number;
  head: string;
}

// App.RevertActivity's answer: the file put back.
export interface RevertResult {
  reverted: boolean;
  path: string;
}

export function readRevertResult(v: unknown): RevertResult {
  const o = isObj(v) ? v : {};
  return { reverted: o.reverted === true, path: str(o, "path") };
}

export interface ActivityPage {
  entries: ActivityEntry[];
  nextBefore: number | null;
}

export interface ActivityFilter {
  agentId?: number;
  tool?: string;
  outcome?: string;
  before?: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (o: Obj, k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
const num = (o: Obj, k: string) => (typeof o[k] === "number" && Number.isFinite(o[k]) ? (o[k] as number) : 0);
const time = (o: Obj, k: string) =>
  typeof o[k] === "number" && Number.isFinite(o[k]) && (o[k] as number) > 0 ? (o[k] as number) : null;

export function readActivityEntry(v: unknown): ActivityEntry {
  const o = isObj(v) ? v : {};
  return {
    id: num(o, "id"),
    callId: str(o, "callId"),
    agentId: num(o, "agentId"),
    agentName: str(o, "agentName"),
    tool: str(o, "tool"),
    summary: isObj(o.summary) ? o.summary : {},
    offeredAt: time(o, "offeredAt"),
    startedAt: time(o, "startedAt"),
    finishedAt: time(o, "finishedAt"),
    decision: str(o, "decision"),
    outcome: str(o, "outcome"),
    refusalCode: str(o, "refusalCode"),
    refusalMessage: str(o, "refusalMessage"),
    deniedLayer: str(o, "deniedLayer"),
    result: str(o, "result"),
    delivery: str(o, "delivery"),
    deliveredAt: time(o, "deliveredAt"),
    undo: str(o, "undo"),
    undoReason: str(o, "undoReason"),
    undoBefore: isObj(o.undoBefore)
      ? { existed: o.undoBefore.existed === true, size: num(o.undoBefore, "size"), head: str(o.undoBefore, "head") }
      : null,
  };
}

export function readActivityPage(v: unknown): ActivityPage {
  const o = isObj(v) ? v : {};
  const entries = Array.isArray(o.entries) ? o.entries.map(readActivityEntry) : [];
  return { entries, nextBefore: time(o, "nextBefore") };
}

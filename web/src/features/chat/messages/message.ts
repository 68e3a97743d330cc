// The chat message record as the server sends it in history and as the chat keeps it, and
// the normalisation applied to every message that comes from history.

export type Role =
  | "user"
  | "assistant"
  | "tool_iteration"
  | "topic_break"
  | "interrupted"
  | "summary"
  | "system"
  | "tool_call_history"
  | "memory_context"
  | "tool"
  | string;

export interface Attachment {
  filename: string;
  mime_type: string;
  size: number;
  file_id?: number;
  path?: string;
}

export interface ChatMessage {
  id: number; // positive: stored by the server; negative: a local copy not yet confirmed
  client_temp_id?: string;
  agent_id: number;
  channel: string;
  user_id: number;
  user_display_name?: string;
  user_avatar_path?: string;
  role: Role;
  content: string;
  tool_calls: string | null;
  tool_call_id: string | null;
  tool_name: string | null;
  reasoning: string | null;
  created_at: string;
  attachments: Attachment[] | null;
  reaction?: "like" | "dislike";
  favorite?: boolean;
  is_error?: boolean;
  turn_failed?: boolean;
  error_detail?: string;
  persist_failed?: boolean;
  delivery_failed?: boolean;
  sort_anchor?: number;
  // local: a content match may only take a server message with a higher id (the highest server
  // id known when the copy's turn began; for a user message, when it was sent)
  match_after?: number;
  // local: the key the timeline drew a local copy under, kept by the message that takes its
  // place (the copy with the server's id, the server's own copy), so that its bubble stays
  local_key?: string;
}

export const isServerMessage = (m: { id: unknown }): boolean => typeof m.id === "number" && m.id > 0;

// The message's key in the timeline: the same for a local copy and for what replaces it.
export const viewKey = (m: ChatMessage): string => m.local_key ?? (m.client_temp_id || `m${m.id}`);

// A local copy confirmed under the server's id, still drawn under its own key.
export function withServerId(m: ChatMessage, id: number): ChatMessage {
  return { ...m, id, local_key: viewKey(m) };
}

// An optional field given as null counts as absent.
const optional = (v: unknown, type: "number" | "string") => v === undefined || v === null || typeof v === type;

const validAttachment = (a: unknown): a is Attachment => {
  if (a === null || typeof a !== "object" || Array.isArray(a)) return false;
  const e = a as Record<string, unknown>;
  return (
    typeof e.filename === "string" &&
    e.filename !== "" &&
    typeof e.mime_type === "string" &&
    typeof e.size === "number" &&
    Number.isFinite(e.size) &&
    e.size >= 0 &&
    optional(e.file_id, "number") &&
    optional(e.path, "string")
  );
};

function withoutNulls(a: Attachment): Attachment {
  const e = { ...a } as Record<string, unknown>;
  if (e.file_id === null) delete e.file_id;
  if (e.path === null) delete e.path;
  return e as unknown as Attachment;
}

// Reads `attachments` as history delivers it: a list, or the list as JSON text. Malformed
// entries are dropped with a warning; an empty or unreadable list becomes null.
export function parseAttachments(raw: unknown): Attachment[] | null {
  let list: unknown = raw;
  if (typeof raw === "string") {
    try {
      list = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  if (!Array.isArray(list)) return null;
  const kept = list.filter(validAttachment).map(withoutNulls);
  if (kept.length !== list.length) console.warn("[attachments] dropped malformed entries");
  return kept.length > 0 ? kept : null;
}

// Normalises one message from history.
export function normalizeMessage(raw: ChatMessage | Record<string, unknown>): ChatMessage {
  const m = { ...(raw as ChatMessage) };
  if (typeof m.user_id !== "number") m.user_id = 0;
  m.attachments = parseAttachments(m.attachments);
  if (m.role === "assistant" && m.is_error && !m.turn_failed) m.turn_failed = true;
  return m;
}

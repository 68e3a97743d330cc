// One operation per server endpoint that the desktop screens use. Path parameters are
// inserted as they are; `path` query values are URL-encoded.
import { readCommands, readFavoritesPage, readList } from "./answers";
import type { TransferDTO } from "../bridge/types";
import { apiCall, readBlob, readText, streamUpload, streamedTransfers, type UploadProgress } from "./client";

export interface Agent {
  id: number;
  name: string;
  soul_name?: string;
  avatar_path?: string;
  default_model_id?: number | null;
  thinking_level?: string;
  last_tokens_max?: number;
  last_tokens_used?: number;
  context_max_tokens?: number;
}

export type ServerMessage = Record<string, unknown>;
export type Reaction = "like" | "dislike" | null;

export interface ExecutionContext {
  id: number | string;
  revision: number;
  selected_node_uuid: string | null;
  busy: boolean;
}

export interface UploadedFile {
  id: number;
  filename: string;
  mime_type: string;
  size: number;
  path: string;
}

export type Profile = Record<string, unknown> & { display_name?: string };

// A query value, URL-encoded. A ".." inside a name (v1..2.txt) goes as it is: the host refuses
// only a ".." that stands as a path segment.
const enc = (value: string) => encodeURIComponent(value);
const agentPath = (agent: number | string) => `/api/v1/agents/${agent}`;

function formWith(file: File | Blob, extra: Record<string, string | undefined> = {}): FormData {
  const form = new FormData();
  form.append("file", file);
  for (const [k, v] of Object.entries(extra)) if (v !== undefined && v !== "") form.append(k, v);
  return form;
}

// The largest upload the server's capabilities publish (`limits.max_upload_bytes`), or null.
export function readUploadLimit(caps: unknown): number | null {
  if (caps === null || typeof caps !== "object") return null;
  const limits = (caps as Record<string, unknown>).limits;
  if (limits === null || typeof limits !== "object") return null;
  const max = (limits as Record<string, unknown>).max_upload_bytes;
  return typeof max === "number" && Number.isSafeInteger(max) && max > 0 ? max : null;
}

export const api = {
  desktop: {
    uploadLimit: () => apiCall("/api/v1/desktop/capabilities", {}, readUploadLimit),
  },
  agents: {
    list: () => apiCall("/api/v1/agents", {}, readList<Agent>()),
  },
  getWSTicket: (agentId: number) =>
    apiCall<{ ticket: string }>("/api/v1/ws/ticket", { method: "POST", body: { agent_id: agentId } }),
  agentMessages: (agent: number, opts: { limit?: number; before?: number } = {}) => {
    const q = new URLSearchParams();
    if (opts.limit !== undefined) q.set("limit", String(opts.limit));
    if (opts.before !== undefined) q.set("before", String(opts.before));
    const qs = q.toString();
    return apiCall(`${agentPath(agent)}/messages${qs ? `?${qs}` : ""}`, {}, readList<ServerMessage>());
  },
  getMessage: (agent: number, message: number) =>
    apiCall<ServerMessage>(`${agentPath(agent)}/messages/${message}`),
  chat: {
    send: (agent: number, content: string, chatId?: string) =>
      apiCall<{ chat_id: string; stop_status?: string }>(`${agentPath(agent)}/chat`, {
        method: "POST",
        body: { content, chat_id: chatId },
      }),
  },
  pendingAsk: (agent: number) =>
    apiCall<{ call_id?: string; question?: string; options?: string[] }>(`${agentPath(agent)}/pending_ask`),
  topicBreak: (agent: number) => apiCall<unknown>(`${agentPath(agent)}/topic-break`, { method: "POST" }),
  setReaction: (agent: number, message: number, reaction: Reaction) =>
    apiCall<unknown>(`${agentPath(agent)}/messages/${message}/reaction`, { method: "PUT", body: { reaction } }),
  toggleFavorite: (agent: number, message: number) =>
    apiCall<{ status?: string }>(`${agentPath(agent)}/messages/${message}/favorite`, { method: "PUT" }),
  getFavorites: (agent: number, limit: number, offset: number) =>
    apiCall(`${agentPath(agent)}/favorites?limit=${limit}&offset=${offset}`, {}, readFavoritesPage<ServerMessage>),
  agentModels: {
    list: (agent: number) =>
      apiCall(
        `${agentPath(agent)}/models`,
        {},
        readList<{ id: number; name: string; display_name: string; provider_id: number; context_window: number }>(),
      ),
    set: (agent: number, modelIds: number[], defaultModelId: number | null) =>
      apiCall<unknown>(`${agentPath(agent)}/models`, {
        method: "PUT",
        body: { model_ids: modelIds, default_model_id: defaultModelId },
      }),
  },
  providerConfigs: {
    list: () => apiCall("/api/v1/providers", {}, readList<{ id: number; name: string; display_name: string }>()),
  },
  agentCommands: (agent: number) =>
    apiCall(`${agentPath(agent)}/commands`, {}, readCommands<{ name: string; description: string }>),
  files: {
    upload: (agent: number, file: File | Blob) =>
      apiCall<UploadedFile>(`${agentPath(agent)}/files/upload`, { method: "POST", body: formWith(file) }),
  },
  todos: {
    list: (agent: number) => apiCall<unknown>(`${agentPath(agent)}/todos`),
  },
  workspace: {
    tree: (agent: number) => apiCall<{ entries: unknown[] }>(`${agentPath(agent)}/workspace/tree`),
    readFile: (agent: number, path: string) => readText(`${agentPath(agent)}/workspace/read?path=${enc(path)}`),
    // Streamed by the host; null when the host streams nothing.
    download: (agent: number, path: string, name: string): Promise<TransferDTO> | null =>
      streamedTransfers()?.start(`${agentPath(agent)}/workspace/read?path=${enc(path)}`, name) ?? null,
    // The downloads of this agent's workspace the host runs, each `path` the file's own.
    runningDownloads: async (agent: number): Promise<TransferDTO[]> => {
      const t = streamedTransfers();
      if (!t?.running) return [];
      const prefix = `${agentPath(agent)}/workspace/read?path=`;
      return (await t.running()).flatMap((d) => {
        if (!d.path.startsWith(prefix)) return [];
        try {
          return [{ ...d, path: decodeURIComponent(d.path.slice(prefix.length)) }];
        } catch {
          return []; // not an address this page made
        }
      });
    },
    readFileAsBlob: (agent: number, path: string) =>
      readBlob(`${agentPath(agent)}/workspace/read?path=${enc(path)}`),
    mkdir: (agent: number, path: string) =>
      apiCall<unknown>(`${agentPath(agent)}/workspace/mkdir`, { method: "POST", body: { path } }),
    // Handed to the host piece by piece where it takes pieces, else sent as one form.
    upload: async (agent: number, file: File, path?: string, onProgress?: (p: UploadProgress) => void) => {
      const target = `${agentPath(agent)}/workspace/upload`;
      if (streamedTransfers()) return streamUpload(target, file, path, onProgress);
      return apiCall<unknown>(target, { method: "POST", body: formWith(file, { path }) });
    },
    delete: (agent: number, path: string) =>
      apiCall<unknown>(`${agentPath(agent)}/workspace/delete`, { method: "DELETE", body: { path } }),
  },
  nodes: {
    list: () => apiCall<unknown[]>("/api/v1/nodes"),
    getExecutionContext: (agent: number) => apiCall<ExecutionContext>(`${agentPath(agent)}/execution-context`),
    setContextNode: (context: number | string, revision: number, nodeUuid: string | null) =>
      apiCall<ExecutionContext>(`/api/v1/execution-contexts/${context}/node`, {
        method: "PUT",
        headers: { "If-Match": String(revision) },
        body: { node_uuid: nodeUuid },
      }),
    revoke: (node: string | number) => apiCall<unknown>(`/api/v1/nodes/${node}`, { method: "DELETE" }),
  },
  profile: {
    get: () => apiCall<Profile>("/api/v1/profile"),
    update: (profile: Profile) => apiCall<Profile>("/api/v1/profile", { method: "PUT", body: profile }),
  },
};

// The records that travel between the page and the host, and their readers. Whatever the host
// sends is read here, once, into well-typed values: unknown keys are ignored, missing or
// mistyped ones take their empty value.

export type ConnState = "disconnected" | "connecting" | "connected" | "error" | string;
export type NodeStatus = "online" | "connecting" | "offline" | "error" | string;

export interface SessionState {
  state: ConnState;
  server_url: string;
  server_id: string;
  user_id: number;
  username: string;
  is_admin: boolean;
  last_error: string;
  tools_enabled: boolean;
  node_supported: boolean;
  node_status: NodeStatus;
  node_error: string;
}

export interface ToolsStatus {
  session: SessionState;
  version: string;
  defaultUpdateURL: string;
  updateVersion: string;
  // The executable belongs to a package (updated by the package manager, not by the page).
  updateByPackageManager?: boolean;
  // This computer's device identifier on the server ("" before it registered).
  nodeUUID?: string;
  // The kernel confines the tool workers to their workspace (Landlock).
  kernelSandbox?: boolean;
}

export interface ServerPageSection {
  path: string;
  title: string;
  hint: string;
  admin: boolean;
}

export interface FormPartDTO {
  name: string;
  filename?: string;
  contentType?: string;
  contentB64?: string;
  value?: string;
}

export interface ApiRequestDTO {
  method: string;
  path: string;
  headers: Record<string, string>;
  body?: string;
  form?: FormPartDTO[];
}

export interface ApiResponseDTO {
  status: number;
  bodyText: string;
}

export interface BlobDTO {
  contentB64: string;
  mimeType: string;
  size: number;
}

// A download the host streams: to the file the user chose (the desktop window) or at `url`,
// which the browser host serves once.
export interface TransferDTO {
  id: string;
  path: string;
  name: string;
  state: "choosing" | "waiting" | "running" | "done" | "failed" | "cancelled";
  done: number;
  total: number; // -1: unknown
  error: string;
  url: string;
  existing: boolean;
}

const TRANSFER_STATES = ["choosing", "waiting", "running", "done", "failed", "cancelled"] as const;

export interface UpdateCheckDTO {
  hasUpdate: boolean;
  version: string;
  activeCalls: number;
}

export interface UpdateApplyDTO {
  newVersion: string;
  relaunched: boolean;
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

// Keys are matched without regard to letter case, as the host's JSON conventions allow.
function field(o: Obj, key: string): unknown {
  if (key in o) return o[key];
  const lower = key.toLowerCase();
  for (const k of Object.keys(o)) if (k.toLowerCase() === lower) return o[k];
  return undefined;
}
const str = (o: Obj, k: string): string => {
  const v = field(o, k);
  return typeof v === "string" ? v : "";
};
const num = (o: Obj, k: string): number => {
  const v = field(o, k);
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
};
const bool = (o: Obj, k: string): boolean => field(o, k) === true;

export function readSessionState(v: unknown): SessionState {
  const o = isObj(v) ? v : {};
  return {
    state: str(o, "state") || "disconnected",
    server_url: str(o, "server_url"),
    server_id: str(o, "server_id"),
    user_id: num(o, "user_id"),
    username: str(o, "username"),
    is_admin: bool(o, "is_admin"),
    last_error: str(o, "last_error"),
    tools_enabled: bool(o, "tools_enabled"),
    node_supported: bool(o, "node_supported"),
    node_status: str(o, "node_status"),
    node_error: str(o, "node_error"),
  };
}

export function readToolsStatus(v: unknown): ToolsStatus {
  const o = isObj(v) ? v : {};
  return {
    session: readSessionState(field(o, "session")),
    version: str(o, "version") || "dev",
    defaultUpdateURL: str(o, "defaultUpdateURL"),
    updateVersion: str(o, "updateVersion"),
    updateByPackageManager: field(o, "updateByPackageManager") === true,
    nodeUUID: str(o, "nodeUUID"),
    kernelSandbox: bool(o, "kernelSandbox"),
  };
}

export function readSections(v: unknown): ServerPageSection[] {
  if (!Array.isArray(v)) return [];
  return v.filter(isObj).map((o) => ({
    path: str(o, "path"),
    title: str(o, "title"),
    hint: str(o, "hint"),
    admin: bool(o, "admin"),
  }));
}

export function readApiResponse(v: unknown): ApiResponseDTO {
  const o = isObj(v) ? v : {};
  return { status: num(o, "status"), bodyText: str(o, "bodyText") };
}

export function readBlobDTO(v: unknown): BlobDTO {
  const o = isObj(v) ? v : {};
  return { contentB64: str(o, "contentB64"), mimeType: str(o, "mimeType"), size: num(o, "size") };
}

// An unknown state reads as failed: the page never waits on a state it cannot end.
export function readTransfer(v: unknown): TransferDTO {
  const o = isObj(v) ? v : {};
  const state = str(o, "state");
  const total = num(o, "total");
  return {
    id: str(o, "id"),
    path: str(o, "path"),
    name: str(o, "name"),
    state: (TRANSFER_STATES as readonly string[]).includes(state) ? (state as TransferDTO["state"]) : "failed",
    done: num(o, "done"),
    total: typeof o.total === "number" ? total : -1,
    error: str(o, "error"),
    url: str(o, "url"),
    existing: bool(o, "existing"),
  };
}

export function readUpdateCheck(v: unknown): UpdateCheckDTO {
  const o = isObj(v) ? v : {};
  return { hasUpdate: bool(o, "hasUpdate"), version: str(o, "version"), activeCalls: num(o, "activeCalls") };
}

export function readUpdateApply(v: unknown): UpdateApplyDTO {
  const o = isObj(v) ? v : {};
  return { newVersion: str(o, "newVersion"), relaunched: bool(o, "relaunched") };
}

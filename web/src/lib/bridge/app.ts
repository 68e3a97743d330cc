// The typed face of the host's bound service App: one function per method, each calling the
// method by its fully qualified name and reading the answer into page records.
import { readActivityPage, readRevertResult, type ActivityFilter, type ActivityPage, type RevertResult } from "./activity";
import type { BridgeTransport } from "./transport";
import {
  readApiResponse,
  readBlobDTO,
  readSections,
  readSessionState,
  readToolsStatus,
  readTransfer,
  readUpdateApply,
  readUpdateCheck,
  type ApiRequestDTO,
  type ApiResponseDTO,
  type BlobDTO,
  type ServerPageSection,
  type SessionState,
  type ToolsStatus,
  type TransferDTO,
  type UpdateApplyDTO,
  type UpdateCheckDTO,
} from "./types";

export const APP_SERVICE = "quillmere/desktop/internal/shell.App";

export interface AppBridge {
  Status(): Promise<ToolsStatus>;
  Connect(serverURL: string, token: string): Promise<SessionState>;
  Logout(): Promise<void>;
  SetToolsEnabled(enabled: boolean): Promise<void>;
  ApiRequest(req: ApiRequestDTO): Promise<ApiResponseDTO>;
  ReadBlob(path: string): Promise<BlobDTO>;
  // A file the host streams (see TransferDTO); the progress answers once it differs from what
  // the page saw, or after a while; a cancel ends it and removes what was written.
  DownloadFile(path: string, name: string): Promise<TransferDTO>;
  TransferProgress(id: string, seenDone: number, seenState: string): Promise<TransferDTO>;
  CancelTransfer(id: string): Promise<void>;
  // The downloads under way, oldest first: a page opened again shows them.
  RunningDownloads(): Promise<TransferDTO[]>;
  // A workspace upload handed over piece by piece (each piece standard Base64 of at most 4 MiB);
  // the finish answers as ApiRequest does.
  UploadFile(path: string, folder: string, name: string, type: string, size: number): Promise<TransferDTO>;
  UploadPiece(id: string, contentB64: string): Promise<void>;
  FinishUpload(id: string): Promise<ApiResponseDTO>;
  ServerPages(): Promise<ServerPageSection[]>;
  OpenServerPage(path: string): Promise<void>;
  CheckUpdate(manifestURL: string): Promise<UpdateCheckDTO>;
  ApplyUpdate(manifestURL: string, confirmed: boolean, expectedVersion: string): Promise<UpdateApplyDTO>;
  QuitApp(): Promise<void>;
  // The record of the agents' calls on this computer, newest first; pageSize 0 is the host's default.
  ListActivity(filter: ActivityFilter, pageSize: number): Promise<ActivityPage>;
  // Removes the whole record; how many records went.
  ClearActivity(): Promise<number>;
  // Puts back what the call found in the file it changed; force: even when the file changed since.
  RevertActivity(callId: string, force: boolean): Promise<RevertResult>;
}

export function appBridge(transport: BridgeTransport): AppBridge {
  const call = (method: string, ...args: unknown[]) => transport.call(`${APP_SERVICE}.${method}`, args);
  return {
    Status: async () => readToolsStatus(await call("Status")),
    Connect: async (url, token) => readSessionState(await call("Connect", url, token)),
    Logout: async () => void (await call("Logout")),
    SetToolsEnabled: async (v) => void (await call("SetToolsEnabled", v)),
    ApiRequest: async (req) => readApiResponse(await call("ApiRequest", req)),
    ReadBlob: async (path) => readBlobDTO(await call("ReadBlob", path)),
    DownloadFile: async (path, name) => readTransfer(await call("DownloadFile", path, name)),
    TransferProgress: async (id, done, state) => readTransfer(await call("TransferProgress", id, done, state)),
    CancelTransfer: async (id) => void (await call("CancelTransfer", id)),
    RunningDownloads: async () => {
      const list = await call("RunningDownloads");
      return Array.isArray(list) ? list.map(readTransfer) : [];
    },
    UploadFile: async (path, folder, name, type, size) => readTransfer(await call("UploadFile", path, folder, name, type, size)),
    UploadPiece: async (id, b64) => void (await call("UploadPiece", id, b64)),
    FinishUpload: async (id) => readApiResponse(await call("FinishUpload", id)),
    ServerPages: async () => readSections(await call("ServerPages")),
    OpenServerPage: async (path) => void (await call("OpenServerPage", path)),
    CheckUpdate: async (url) => readUpdateCheck(await call("CheckUpdate", url)),
    ApplyUpdate: async (url, ok, version) => readUpdateApply(await call("ApplyUpdate", url, ok, version)),
    QuitApp: async () => void (await call("QuitApp")),
    ListActivity: async (filter, size) => readActivityPage(await call("ListActivity", filter, size)),
    ClearActivity: async () => {
      const n = await call("ClearActivity");
      return typeof n === "number" ? n : 0;
    },
    RevertActivity: async (id, force) => readRevertResult(await call("RevertActivity", id, force)),
  };
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// The request adapter: how API calls leave the page. In the desktop client every call goes
// through the host (ApiRequest for JSON and forms, ReadBlob for file bytes), which adds the
// user's credentials.
import type { AppBridge } from "../bridge/app";
import type { ApiRequestDTO, ApiResponseDTO, BlobDTO, TransferDTO } from "../bridge/types";

export interface TransferAdapter {
  start(path: string, name: string): Promise<TransferDTO>;
  progress(id: string, seenDone: number, seenState: string): Promise<TransferDTO>;
  cancel(id: string): Promise<void>;
  // The downloads under way, oldest first (a host without the call: none).
  running?(): Promise<TransferDTO[]>;
  uploadStart(path: string, folder: string, name: string, type: string, size: number): Promise<TransferDTO>;
  uploadPiece(id: string, contentB64: string): Promise<void>;
  uploadFinish(id: string): Promise<ApiResponseDTO>;
}

export interface RequestAdapter {
  request(req: ApiRequestDTO): Promise<ApiResponseDTO>;
  readBlob?(path: string): Promise<BlobDTO>;
  transfers?: TransferAdapter;
}

export function hostAdapter(app: AppBridge): RequestAdapter {
  return {
    request: (req) => app.ApiRequest(req),
    readBlob: (path) => app.ReadBlob(path),
    transfers: {
      start: (path, name) => app.DownloadFile(path, name),
      progress: (id, done, state) => app.TransferProgress(id, done, state),
      cancel: (id) => app.CancelTransfer(id),
      running: () => app.RunningDownloads(),
      uploadStart: (path, folder, name, type, size) => app.UploadFile(path, folder, name, type, size),
      uploadPiece: (id, b64) => app.UploadPiece(id, b64),
      uploadFinish: (id) => app.FinishUpload(id),
    },
  };
}

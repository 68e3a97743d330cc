// The request adapter: how API calls leave the page. In the desktop client every call goes
// through the host (ApiRequest for JSON and forms, ReadBlob for file bytes), which adds the
// user's credentials.
import type { AppBridge } from "../bridge/app";
import type { ApiRequestDTO, ApiResponseDTO, BlobDTO } from "../bridge/types";

export interface RequestAdapter {
  request(req: ApiRequestDTO): Promise<ApiResponseDTO>;
  readBlob?(path: string): Promise<BlobDTO>;
}

export function hostAdapter(app: AppBridge): RequestAdapter {
  return {
    request: (req) => app.ApiRequest(req),
    readBlob: (path) => app.ReadBlob(path),
  };
}

// The API client's core: turns one call (path, method, body, headers) into one host request
// and its answer into a result or an ApiError.
import type { ApiResponseDTO, FormPartDTO, TransferDTO } from "../bridge/types";
import type { RequestAdapter, TransferAdapter } from "./adapter";
import { base64ToBytes, bytesToBase64 } from "./base64";
import { ApiError, errorFromAnswer, hostErrorText } from "./error";

export interface CallOptions {
  method?: "GET" | "POST" | "PUT" | "DELETE";
  body?: unknown; // an object sent as JSON, or FormData
  rawBody?: string;
  headers?: Record<string, string>;
}

export const BLOB_LIMIT = 33_554_432;
export const NO_ADAPTER = "нативный транспорт не установлен";
export const NO_BLOB = "Среда не поддерживает бинарную загрузку файлов";

let adapter: RequestAdapter | null = null;

export function setRequestAdapter(a: RequestAdapter | null): void {
  adapter = a;
}

export function hasRequestAdapter(): boolean {
  return adapter !== null;
}

function requireAdapter(): RequestAdapter {
  if (!adapter) throw new ApiError(NO_ADAPTER, 0);
  return adapter;
}

// The host's own failures (no connection, its size limits, the network) reach callers as the
// same error type as the server's answers, with status 0.
async function fromHost<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (err) {
    if (err instanceof ApiError) throw err;
    throw new ApiError(hostErrorText(err instanceof Error ? err.message : String(err)), 0);
  }
}

async function formParts(form: FormData): Promise<FormPartDTO[]> {
  const parts: FormPartDTO[] = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === "string") {
      parts.push({ name, value });
    } else {
      const bytes = new Uint8Array(await value.arrayBuffer());
      parts.push({
        name,
        filename: value.name,
        contentType: value.type || "application/octet-stream",
        contentB64: bytesToBase64(bytes),
      });
    }
  }
  return parts;
}

// Builds the host request of one call; exported for its tests.
export async function buildRequest(path: string, opts: CallOptions = {}) {
  // The host adds the credentials; the page never sends its own.
  const headers = Object.fromEntries(
    Object.entries(opts.headers ?? {}).filter(([k]) => k.toLowerCase() !== "authorization"),
  );
  const req: { method: string; path: string; headers: Record<string, string>; body?: string; form?: FormPartDTO[] } =
    { method: opts.method ?? "GET", path, headers };
  if (opts.body instanceof FormData) {
    req.form = await formParts(opts.body);
  } else if (opts.rawBody !== undefined) {
    req.body = opts.rawBody;
  } else {
    headers["Content-Type"] = "application/json";
    if (opts.body !== undefined) req.body = JSON.stringify(opts.body);
  }
  return req;
}

// An answer's value: `read` gives it its shape (see answers.ts); without one the caller takes
// it as it came.
export function readAnswer<T>(status: number, bodyText: string, read: (v: unknown) => T = (v) => v as T): T {
  if (status >= 400) throw errorFromAnswer(status, bodyText);
  if (status === 204 || bodyText === "") return read({});
  let value: unknown;
  try {
    value = JSON.parse(bodyText);
  } catch {
    throw new ApiError(`HTTP ${status}: неверный JSON в ответе`, status);
  }
  return read(value);
}

export async function apiCall<T>(path: string, opts: CallOptions = {}, read?: (v: unknown) => T): Promise<T> {
  const a = requireAdapter();
  const req = await buildRequest(path, opts);
  const answer = await fromHost(() => a.request(req));
  return readAnswer<T>(answer.status, answer.bodyText, read);
}

export async function readText(path: string): Promise<string> {
  const a = requireAdapter();
  const answer = await fromHost(() => a.request({ method: "GET", path, headers: {} }));
  if (answer.status >= 400) throw new ApiError(`HTTP ${answer.status}`, answer.status);
  return answer.bodyText;
}

export async function readBlob(path: string): Promise<Blob> {
  const a = adapter;
  if (!a?.readBlob) throw new ApiError(NO_BLOB, 0);
  const dto = await fromHost(() => a.readBlob!(path));
  if (dto.size > BLOB_LIMIT) {
    throw new ApiError(
      `Файл ${dto.size} байт превышает лимит Desktop-просмотра (32 МиБ) — используйте веб-интерфейс`,
      0,
    );
  }
  const bytes = base64ToBytes(dto.contentB64);
  return new Blob([bytes as BlobPart], { type: dto.mimeType || "application/octet-stream" });
}

// The host's streamed downloads, or null when the host has none (the page then saves a blob).
export function streamedTransfers(): TransferAdapter | null {
  const t = adapter?.transfers;
  if (!t) return null;
  return {
    start: (path, name) => fromHost(() => t.start(path, name)),
    progress: (id, done, state) => fromHost(() => t.progress(id, done, state)),
    cancel: (id) => fromHost(() => t.cancel(id)),
    running: t.running ? () => fromHost(() => t.running!()) : undefined,
    uploadStart: (path, folder, name, type, size) => fromHost(() => t.uploadStart(path, folder, name, type, size)),
    uploadPiece: (id, b64) => fromHost(() => t.uploadPiece(id, b64)),
    uploadFinish: (id) => fromHost(() => t.uploadFinish(id)),
  };
}

// The piece of a file handed to the host at once: the page holds no more of it than this.
export const UPLOAD_PIECE = 1 << 20;

export interface UploadProgress {
  id: string;
  sent: number;
  total: number;
}

// A form upload (part `file`, and `path` = folder unless empty) that the host sends as the page
// hands the file over piece by piece; the server's answer is read as any call's. Without host
// transfers, null: the caller sends the form whole.
export async function streamUpload(
  path: string,
  file: File,
  folder: string | undefined,
  onProgress?: (p: UploadProgress) => void,
): Promise<unknown> {
  const t = streamedTransfers();
  if (!t) return null;
  const dto = await t.uploadStart(path, folder ?? "", file.name, file.type || "application/octet-stream", file.size);
  onProgress?.({ id: dto.id, sent: 0, total: file.size });
  for (let at = 0; at < file.size; at += UPLOAD_PIECE) {
    const bytes = new Uint8Array(await file.slice(at, at + UPLOAD_PIECE).arrayBuffer());
    try {
      await t.uploadPiece(dto.id, bytesToBase64(bytes));
    } catch {
      break; // the upload has ended (the server answered, or a cancel): its finish says how
    }
    onProgress?.({ id: dto.id, sent: Math.min(file.size, at + UPLOAD_PIECE), total: file.size });
  }
  const answer: ApiResponseDTO = await t.uploadFinish(dto.id);
  return readAnswer(answer.status, answer.bodyText);
}

// Why a transfer failed, in the user's words: the server's refusal ("shell: HTTP 404: {…}") is
// read as any answer of the server; the host's own texts as hostErrorText gives them.
export function transferErrorText(t: TransferDTO): string {
  const m = /^shell: HTTP (\d{3}): ([\s\S]*)$/.exec(t.error);
  if (m) return errorFromAnswer(Number(m[1]), m[2]).message;
  return hostErrorText(t.error);
}

// The one error every server API call raises.
export class ApiError extends Error {
  readonly status: number;
  readonly fields?: Record<string, unknown>;

  constructor(message: string, status: number, fields?: Record<string, unknown>) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.fields = fields;
  }
}

export const NO_ANSWER = "Сервер не отвечает";

// A failure of the host (status 0) in the user's words: a request whose time ran out got no
// answer from the server, which is not the network being down. Other texts pass unchanged.
export function hostErrorText(message: string): string {
  if (message.includes("сервер не отвечает") || message.includes("context deadline exceeded")) return NO_ANSWER;
  return message;
}

const isObj = (v: unknown): v is Record<string, unknown> =>
  v !== null && typeof v === "object" && !Array.isArray(v);

// The error of an answer with status 400 or above: the JSON body's `message`, else its
// `error`, else "HTTP {status}"; a body that is not JSON gives its own text.
export function errorFromAnswer(status: number, bodyText: string): ApiError {
  const fallback = `HTTP ${status}`;
  let parsed: unknown;
  try {
    parsed = JSON.parse(bodyText);
  } catch {
    return new ApiError(bodyText.trim() || fallback, status);
  }
  if (!isObj(parsed)) return new ApiError(fallback, status);
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const message = text(parsed.message) ?? text(parsed.error) ?? fallback;
  return new ApiError(message, status, isObj(parsed.fields) ? parsed.fields : undefined);
}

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
export const UPLOAD_CANCELLED = "Загрузка отменена";

// A failure of the host (status 0) in the user's words: a request whose time ran out got no
// answer from the server, which is not the network being down. Other texts pass unchanged.
export function hostErrorText(message: string): string {
  if (message.includes("сервер не отвечает") || message.includes("context deadline exceeded")) return NO_ANSWER;
  if (message === "shell: загрузка отменена") return UPLOAD_CANCELLED;
  return message;
}

// The server's English texts that reach the user, in Russian; a text not listed is shown as
// the server wrote it. Compared without regard to case and surrounding spaces.
const SERVER_TEXTS: Record<string, string> = {
  "file too large": "Файл слишком большой для сервера",
  "path already exists": "Такой путь уже есть",
  "a folder of that name exists": "Папка с таким именем уже есть",
  "a parent is a file": "В пути есть файл там, где должна быть папка",
  "folder not found": "Папка не найдена",
  "file not found": "Файл не найден",
  "path not found": "Путь не найден",
  "path is a folder": "Это папка, а не файл",
  "is a folder": "Это папка, а не файл",
  "invalid path": "Недопустимый путь",
  "bad file name": "Недопустимое имя файла",
  "workspace full": "Рабочая папка агента заполнена",
  "the workspace root cannot be deleted": "Корень рабочей папки удалить нельзя",
  "agent not found": "Агент не найден",
  "device not found": "Устройство не найдено",
  "unknown device": "Неизвестное устройство",
  "device is revoked": "Устройство отозвано",
  "installation revoked": "Устройство отозвано на сервере",
  "missing or invalid api token": "API-токен недействителен",
  "invalid profile": "Профиль не сохранён — проверьте отмеченные поля",
  "not an e-mail address": "Это не адрес электронной почты",
  "too long": "Слишком длинный текст",
  "must be a string": "Должно быть текстом",
  "required": "Обязательное поле",
};

// Only the tables' own keys: "constructor" or "toString" from a server are texts, not methods.
const lookup = (table: Record<string, string>, key: string): string | undefined =>
  Object.hasOwn(table, key) ? table[key] : undefined;

export function serverText(text: string): string {
  return lookup(SERVER_TEXTS, text.trim().toLowerCase()) ?? text;
}

const TOO_LARGE = "Файл слишком большой для сервера";

// The server's error codes whose meaning is known whatever its text says.
const SERVER_CODES: Record<string, string> = {
  too_large: TOO_LARGE,
  payload_too_large: TOO_LARGE,
  request_entity_too_large: TOO_LARGE,
};

const known = (text: string) => lookup(SERVER_TEXTS, text.trim().toLowerCase()) !== undefined;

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
    if (status === 413 && !known(bodyText)) return new ApiError(TOO_LARGE, status);
    return new ApiError(serverText(bodyText.trim()) || fallback, status);
  }
  if (!isObj(parsed)) return new ApiError(fallback, status);
  const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : undefined);
  const written = text(parsed.message) ?? text(parsed.error) ?? fallback;
  // A text the page knows wins; else a known code; else a 413, which means too large in HTTP.
  const code = text(parsed.error);
  const byCode = code !== undefined ? lookup(SERVER_CODES, code.trim().toLowerCase()) : undefined;
  const message = known(written) ? serverText(written) : (byCode ?? (status === 413 ? TOO_LARGE : written));
  const fields = isObj(parsed.fields)
    ? Object.fromEntries(Object.entries(parsed.fields).map(([k, v]) => [k, typeof v === "string" ? serverText(v) : v]))
    : undefined;
  return new ApiError(message, status, fields);
}

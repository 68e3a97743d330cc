// Files waiting in the composer: at most 50 MiB each; a file with the name and size of one
// already waiting is skipped.
export const MAX_ATTACHMENT_BYTES = 52_428_800;
export const REST_ATTACHMENTS = "Вложения доступны только при прямом подключении (WebSocket).";

export const tooLarge = (name: string) => `Файл «${name}» слишком большой (макс. 50 МБ)`;

export interface FileLike {
  name: string;
  size: number;
  type: string;
}

export function acceptFiles<F extends FileLike>(waiting: readonly F[], incoming: readonly F[]): { added: F[]; errors: string[] } {
  const added: F[] = [];
  const errors: string[] = [];
  const seen = new Set(waiting.map((f) => `${f.name}\0${f.size}`));
  for (const f of incoming) {
    if (f.size > MAX_ATTACHMENT_BYTES) {
      errors.push(tooLarge(f.name));
      continue;
    }
    const key = `${f.name}\0${f.size}`;
    if (seen.has(key)) continue;
    seen.add(key);
    added.push(f);
  }
  return { added, errors };
}

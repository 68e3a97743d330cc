// Avatar image addresses. Each "{kind}:{id}" carries a version number kept in the window's
// session storage, so that a changed avatar can be reloaded past the browser's cache; an id
// seen for the first time gets the current time. Storage failures count as an empty map.
import { avatarServerBase } from "./server-base";

export type AvatarKind = "users" | "agents";
export const AVATAR_VERSIONS_KEY = "quillmere_avatar_versions";

export interface AvatarEnv {
  storage: () => Storage | undefined;
  now: () => number;
}

const defaultEnv: AvatarEnv = {
  storage: () => (typeof sessionStorage === "undefined" ? undefined : sessionStorage),
  now: () => Date.now(),
};

function readVersions(env: AvatarEnv): Record<string, number> {
  try {
    const raw = env.storage()?.getItem(AVATAR_VERSIONS_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : {};
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch {
    return {};
  }
}

function writeVersions(env: AvatarEnv, versions: Record<string, number>): void {
  try {
    env.storage()?.setItem(AVATAR_VERSIONS_KEY, JSON.stringify(versions));
  } catch {
    // A full or blocked storage only costs the cache-busting of later avatar changes.
  }
}

export function avatarVersion(kind: AvatarKind, id: number, env: AvatarEnv = defaultEnv): number {
  const versions = readVersions(env);
  const key = `${kind}:${id}`;
  const known = versions[key];
  if (typeof known === "number" && Number.isFinite(known)) return known;
  const version = env.now();
  versions[key] = version;
  writeVersions(env, versions);
  return version;
}

// Marks an avatar as changed, so that its next address loads the new image.
export function bumpAvatarVersion(kind: AvatarKind, id: number, env: AvatarEnv = defaultEnv): void {
  const versions = readVersions(env);
  versions[`${kind}:${id}`] = env.now();
  writeVersions(env, versions);
}

// The address of an avatar image, or null when the fallback letter is to be shown.
export function avatarURL(
  kind: AvatarKind,
  id: number | null | undefined,
  avatarPath: string | null | undefined,
  size: number,
  env: AvatarEnv = defaultEnv,
): string | null {
  if (!id) return null;
  if (avatarPath !== undefined && avatarPath !== null && avatarPath === "") return null;
  const version = avatarVersion(kind, id, env);
  return `${avatarServerBase()}/api/v1/avatars/${kind}/${id}/${size}?t=${version}`;
}

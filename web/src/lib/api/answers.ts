// Readers of the server's answers, applied once where an answer arrives (as lib/bridge/types.ts
// does for the host's): every consumer gets the shape it is typed with and checks nothing again.
// A list that is not a list reads as an empty one; a list's entries are kept as they came,
// except where a reader says otherwise.
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);

export const readList =
  <T>() =>
  (v: unknown): T[] =>
    Array.isArray(v) ? (v as T[]) : [];

// The agent's commands: only the entries with a name.
export function readCommands<T extends { name: string }>(v: unknown): T[] {
  return Array.isArray(v) ? (v.filter((c) => isObj(c) && typeof c.name === "string") as T[]) : [];
}

// A page of favourites; `total` is null when the server did not say.
export function readFavoritesPage<M>(v: unknown): { messages: M[]; total: number | null } {
  const o = isObj(v) ? v : {};
  return {
    messages: Array.isArray(o.messages) ? (o.messages as M[]) : [],
    total: typeof o.total === "number" ? o.total : null,
  };
}

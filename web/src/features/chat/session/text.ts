// Small readers for values that arrive in server frames: every field is checked where it is
// read, and a value of the wrong type counts as absent.
import { REASONING_BUFFER_CAP } from "./state";

export type Frame = Record<string, unknown>;

export const text = (v: unknown): string => (typeof v === "string" ? v : "");
export const isBlank = (v: string): boolean => v.trim() === "";
export const positiveInt = (v: unknown): number | null =>
  typeof v === "number" && Number.isSafeInteger(v) && v > 0 ? v : null;

// Bidirectional and zero-width controls that could reorder or hide what the reasoning shows.
const HIDDEN_CONTROLS = /[\u200B-\u200F\u202A-\u202E\u2066-\u2069\uFEFF]/g;

export const withoutControls = (s: string): string => s.replace(HIDDEN_CONTROLS, "");

// Appends a reasoning fragment to the buffer without letting it grow beyond the cap.
export function appendCapped(buffer: string, fragment: string): string {
  const room = REASONING_BUFFER_CAP - buffer.length;
  if (room <= 0) return buffer;
  return buffer + (fragment.length > room ? fragment.slice(0, room) : fragment);
}

export const capped = (s: string): string => (s.length > REASONING_BUFFER_CAP ? s.slice(0, REASONING_BUFFER_CAP) : s);

// A list given as a list or as JSON text; anything else is null.
export function listOf(v: unknown): unknown[] | null {
  if (Array.isArray(v)) return v;
  if (typeof v !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(v);
    return Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export function objectOf(v: unknown): Record<string, unknown> | null {
  let value = v;
  if (typeof v === "string") {
    try {
      value = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

// A random id: the platform's UUID, else the time, a counter and random digits in base 36.
let fallbackCounter = 0;
export function randomId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c?.randomUUID) return c.randomUUID();
  fallbackCounter++;
  return `${Date.now().toString(36)}-${fallbackCounter.toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

// Standard Base64 without a size limit of the platform's string functions: the bytes are
// turned into a binary string in slices of 32,768 bytes (small enough for one
// String.fromCharCode call each), and the whole string is encoded once, so no padding can
// appear in the middle.
const SLICE = 32_768;

export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += SLICE) {
    parts.push(String.fromCharCode(...bytes.subarray(i, i + SLICE)));
  }
  return btoa(parts.join(""));
}

export function base64ToBytes(b64: string): Uint8Array {
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// How the page reaches the host's bound methods. Two hosts exist: the desktop shell (a
// WebKitGTK script message handler named "bridge" that answers each message with a JSON
// text) and the browser test host (HTTP POST to /bridge/<method> guarded by a secret handed
// to the page in its address fragment). Both take the method's fully qualified name and its
// positional arguments, and both reject with the host's error message.

export interface BridgeTransport {
  call(name: string, args: unknown[]): Promise<unknown>;
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bridge?: ScriptMessageHandler } };
  }
}

// Reads the reply envelope of the desktop shell: {"result": …} or {"error": "message"}.
export function readShellReply(reply: unknown): unknown {
  let value: unknown = reply;
  if (typeof reply === "string") {
    try {
      value = JSON.parse(reply);
    } catch {
      throw new Error("мост: неверный ответ хоста");
    }
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new Error("мост: неверный ответ хоста");
  }
  const envelope = value as { result?: unknown; error?: unknown };
  if ("error" in envelope && envelope.error !== undefined && envelope.error !== null) {
    throw new Error(String(envelope.error));
  }
  return envelope.result ?? null;
}

export function shellTransport(handler: ScriptMessageHandler): BridgeTransport {
  return {
    async call(name, args) {
      const reply = await handler.postMessage({ name, args });
      return readShellReply(reply);
    },
  };
}

// The browser test host. `base` is the page's origin; the secret never leaves this closure.
export function webhostTransport(
  secret: string,
  base = "",
  fetchFn: typeof fetch = (...a) => fetch(...a),
): BridgeTransport {
  return {
    async call(name, args) {
      const response = await fetchFn(`${base}/bridge/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Bridge-Secret": secret },
        body: JSON.stringify(args),
      });
      const text = await response.text();
      let body: unknown = undefined;
      try {
        body = text === "" ? null : JSON.parse(text);
      } catch {
        body = undefined;
      }
      if (response.status === 200) {
        if (body === undefined) throw new Error("мост: неверный ответ хоста");
        return body;
      }
      const message =
        body !== null && typeof body === "object" && typeof (body as { error?: unknown }).error === "string"
          ? (body as { error: string }).error
          : text.trim() || `HTTP ${response.status}`;
      throw new Error(message);
    },
  };
}

// The secret of the browser test host, from an address fragment "#secret=…".
export function secretFromHash(hash: string): string {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  return params.get("secret") ?? "";
}

// Picks the host the page runs in; null when it was opened in a plain browser.
export function detectTransport(win: Window): BridgeTransport | null {
  const handler = win.webkit?.messageHandlers?.bridge;
  if (handler) return shellTransport(handler);
  const secret = secretFromHash(win.location.hash);
  if (secret) return webhostTransport(secret, win.location.origin);
  return null;
}

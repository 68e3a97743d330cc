// A chat store wired to the page: the browser's clock, timers, WebSocket and visibility, the
// API client, the notification list and the page-wide stores.
import { hasRequestAdapter } from "../../../lib/api/client";
import { notifications } from "../../../lib/notifications";
import { chatServerBase } from "../../../lib/server-base";
import { serverChatApi } from "../chat-api";
import { pageStores } from "../stores";
import { ChatStore, type ChatSocket } from "./chat-store";

export function createChatStore(userId: () => number): ChatStore {
  return new ChatStore({
    now: () => Date.now(),
    timers: {
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
      setInterval: (fn, ms) => window.setInterval(fn, ms),
      clearInterval: (h) => window.clearInterval(h as number),
    },
    openSocket: (url) => new WebSocket(url) as unknown as ChatSocket,
    api: serverChatApi,
    hasAdapter: hasRequestAdapter,
    chatServerBase,
    userId,
    notify: (kind, message) => void notifications.notify(kind, message),
    visibility: {
      visible: () => document.visibilityState === "visible",
      subscribe: (fn) => {
        document.addEventListener("visibilitychange", fn);
        return () => document.removeEventListener("visibilitychange", fn);
      },
    },
    stores: pageStores,
  });
}

import { describe, expect, it, vi } from "vitest";
import type { Attachment } from "../messages/message";
import { ChatSend, type SendDeps } from "./chat-send";
import type { ChatPort } from "./port";

interface World {
  open: boolean;
  rest: boolean;
  input: string;
  drafts: Map<number, string>;
  log: string[];
  sendResult: boolean;
  restResult: boolean;
  waiting: number;
  upload: Attachment[] | null;
  onSleep?: (ms: number) => void;
}

function setup(w: Partial<World> = {}) {
  const world: World = { open: true, rest: false, input: "hello ", drafts: new Map(), log: [], sendResult: true, restResult: true, waiting: 0, upload: [], ...w };
  const store = {
    isWsOpen: () => world.open,
    getState: () => ({ restMode: world.rest }),
    connectWS: () => world.log.push("connect"),
    sendMessage: (t: string, a: Attachment[], r?: string | null) => (world.log.push(`ws:${t}:${a.length}:${r ?? ""}`), world.sendResult),
    sendREST: async (t: string, r?: string | null) => (world.log.push(`rest:${t}:${r ?? ""}`), world.restResult),
    setError: (e: string) => world.log.push(`error:${e}`),
  } as unknown as ChatPort;
  let sending = false;
  const deps: SendDeps = {
    store: () => store,
    agent: () => 7,
    input: () => world.input,
    setInput: (t) => (world.input = t),
    composing: () => false,
    endComposition: () => {},
    attachmentsWaiting: () => world.waiting,
    upload: async () => world.upload,
    clearAttachments: () => world.log.push("cleared"),
    saveDraft: (a, t) => world.drafts.set(a, t),
    stick: () => world.log.push("stick"),
    notify: (k, t) => world.log.push(`${k}:${t}`),
    sleep: async (ms) => {
      world.log.push(`sleep:${ms}`);
      world.onSleep?.(ms);
    },
    sending: { get: () => sending, set: (v) => (sending = v) },
  };
  return { world, send: new ChatSend(deps) };
}

describe("the send ladder", () => {
  it("an open socket sends the trimmed text, clears input and draft, sticks to the bottom", async () => {
    const { world, send } = setup();
    await send.sendMessage();
    expect(world.log).toEqual(["cleared", "ws:hello:0:", "stick"]);
    expect([world.input, world.drafts.get(7)]).toEqual(["", ""]);
  });

  it("a closed socket reconnects five times with growing pauses, then goes over HTTP", async () => {
    const { world, send } = setup({ open: false });
    await send.sendMessage();
    expect(world.log).toEqual([
      "connect", "sleep:500", "connect", "sleep:1000", "connect", "sleep:1500", "connect", "sleep:2000", "connect", "sleep:2500",
      "rest:hello:", "stick",
    ]);
  });

  it("the socket that opens during a pause is used", async () => {
    const { world, send } = setup({ open: false });
    world.onSleep = () => (world.open = true);
    await send.sendMessage();
    expect(world.log).toEqual(["connect", "sleep:500", "cleared", "ws:hello:0:", "stick"]);
  });

  it("a refused HTTP send restores the text, keeps the resend id and sets the store's error", async () => {
    const { world, send } = setup({ rest: true, open: false, restResult: false });
    send.setPendingResendTempId("tmp_1");
    await send.sendMessage();
    expect(world.log).toEqual(["rest:hello:tmp_1", "error:Не удалось отправить сообщение: нет соединения с сервером."]);
    expect([world.input, world.drafts.get(7), send.pendingResendTempId]).toEqual(["hello ", "hello ", "tmp_1"]);
  });

  it("attachments in REST mode are refused with the text kept", async () => {
    const { world, send } = setup({ rest: true, open: false, waiting: 1 });
    await send.sendMessage();
    expect(world.log).toEqual(["warning:Вложения доступны только при прямом подключении (WebSocket)."]);
    expect(world.input).toBe("hello ");
  });

  it("an upload that gives nothing restores the text and sends nothing", async () => {
    const { world, send } = setup({ waiting: 2, upload: null });
    await send.sendMessage();
    expect(world.log).toEqual([]);
    expect([world.input, world.drafts.get(7)]).toEqual(["hello ", "hello "]);
  });

  it("a text typed during a pause is neither sent nor overwritten", async () => {
    const { world, send } = setup({ open: false });
    world.onSleep = () => (world.input = "something new");
    await send.sendMessage();
    expect(world.log).toEqual(["connect", "sleep:500"]);
    expect(world.input).toBe("something new");
  });

  it("a refused socket send puts the text back only into an empty input", async () => {
    const { world, send } = setup({ sendResult: false });
    await send.sendMessage();
    expect([world.input, world.drafts.get(7)]).toEqual(["hello ", "hello "]);
  });

  it("one send at a time; blank input keeps the resend id pending", async () => {
    const { world, send } = setup({ input: "  " });
    send.setPendingResendTempId("tmp_9");
    await send.sendMessage();
    expect([world.log, send.pendingResendTempId]).toEqual([[], "tmp_9"]);
    world.input = "x";
    const first = send.sendMessage();
    await send.sendMessage();
    await first;
    expect(world.log.filter((l) => l.startsWith("ws:"))).toEqual(["ws:x:0:tmp_9"]);
  });

  it("an unexpected failure shows its notice and ends the send", async () => {
    const { world, send } = setup();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    (send as unknown as { deps: SendDeps }).deps.clearAttachments = () => {
      throw new Error("boom");
    };
    await send.sendMessage();
    expect(world.log).toContain("error:Не удалось отправить сообщение. Попробуйте ещё раз.");
    expect(send.isSending).toBe(false);
    err.mockRestore();
  });
});

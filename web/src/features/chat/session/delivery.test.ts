// Every sent message ends confirmed or marked undelivered; a turn that never went on does not
// hold the chat; a stopped reply stays on screen. Each case is a script of steps on the fake
// clock, the fake socket and the fake server's history.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../messages/message";
import { MAX_FRAME_BYTES, PENDING_CHECK_MS, UNDELIVERED_NOTICE, tooLongText } from "./chat-store";
import type { ChatState } from "./state";
import { connected, flush, type Harness } from "./testkit";

const brief = (list: ChatMessage[]) =>
  list.map((m) => `${m.id < 0 ? "L" : m.id}:${m.role}:${m.content}${m.delivery_failed ? " !undelivered" : ""}`);
const pick = (s: ChatState, keys: string[]) => Object.fromEntries(keys.map((k) => [k, s[k as keyof ChatState]]));

type Step =
  | { send: string }
  | { frame: Record<string, unknown> }
  | { store: [role: string, content: string, withTemp?: boolean] } // the server stores a message (withTemp: the last sent temp id)
  | { close: true }
  | { reopen: true }
  | { advance: number }
  | { historyFails: boolean }
  | { stop: true };

interface Case {
  name: string;
  history?: [string, string][]; // stored on the server and in the list before the steps
  steps: Step[];
  messages: string[];
  want?: Partial<ChatState>;
  notices?: [string, string][];
  historyCalls?: number; // fetches after the start
}

const T = "turn-9";
const cases: Case[] = [
  {
    name: "closed after the send, the server never had it: undelivered, the turn ends",
    steps: [{ send: "hi" }, { close: true }],
    messages: ["L:user:hi !undelivered"],
    want: { waitingForAgent: false, agentBusy: false },
    notices: [["error", UNDELIVERED_NOTICE]],
  },
  {
    name: "closed after the send, the server stored it with its temp id: confirmed",
    steps: [{ send: "hi" }, { store: ["user", "hi", true] }, { close: true }],
    messages: ["1:user:hi"],
    notices: [],
  },
  {
    name: "closed after the send, the server stored it without temp id after the send: confirmed",
    history: [["user", "да"], ["assistant", "ок"]],
    steps: [{ send: "да" }, { store: ["user", "да"] }, { close: true }],
    messages: ["1:user:да", "2:assistant:ок", "3:user:да"],
    notices: [],
  },
  {
    name: "an older message with the same text is not this one: undelivered, the old one stays",
    history: [["user", "да"], ["assistant", "ок"]],
    steps: [{ send: "да" }, { close: true }],
    messages: ["1:user:да", "2:assistant:ок", "L:user:да !undelivered"],
    notices: [["error", UNDELIVERED_NOTICE]],
  },
  {
    name: "open socket, no word for 30 s: checked and marked; not before",
    steps: [{ send: "hi" }, { advance: PENDING_CHECK_MS - 5_000 }],
    messages: ["L:user:hi"],
    want: { waitingForAgent: true },
    historyCalls: 0,
  },
  {
    name: "open socket, no word for 30 s: the history decides",
    steps: [{ send: "hi" }, { advance: PENDING_CHECK_MS + 5_000 }],
    messages: ["L:user:hi !undelivered"],
    want: { waitingForAgent: false },
    notices: [["error", UNDELIVERED_NOTICE]],
    historyCalls: 1,
  },
  {
    name: "a frame naming it settles it: no check, whatever the socket does later",
    steps: [
      { send: "hi" },
      { frame: { event: "message_persisted", role: "user", message_id: 5, client_temp_id: "tmp_id1" } },
      { advance: 60_000 },
      { close: true },
    ],
    messages: ["5:user:hi"],
    notices: [],
    historyCalls: 0,
  },
  {
    name: "while a turn that took it up runs it is not checked",
    steps: [{ send: "hi" }, { frame: { event: "thinking", turn_id: T } }, { advance: 60_000 }],
    messages: ["L:user:hi"],
    want: { activeTurnId: T, isThinking: true },
    historyCalls: 0,
  },
  {
    name: "the end of the turn that took it up lets the history confirm it",
    steps: [{ send: "hi" }, { frame: { event: "thinking", turn_id: T } }, { store: ["user", "hi"] }, { store: ["assistant", "r"] }, { frame: { event: "turn_end", turn_id: T } }],
    messages: ["1:user:hi", "2:assistant:r"],
    notices: [],
  },
  {
    name: "a turn that was not its own (the server never had it) ends: undelivered",
    steps: [{ send: "hi" }, { frame: { event: "thinking", turn_id: T } }, { store: ["assistant", "r"] }, { close: true }],
    messages: ["1:assistant:r", "L:user:hi !undelivered"],
    notices: [["error", UNDELIVERED_NOTICE]],
  },
  {
    name: "the agent working without turn ids is not checked while it works",
    steps: [{ send: "hi" }, { frame: { event: "tool_start", tool: "build", call_id: "b" } }, { advance: 60_000 }],
    messages: ["L:user:hi"],
    historyCalls: 0,
  },
  {
    name: "a history that cannot be read leaves it pending; the next check decides",
    steps: [{ send: "hi" }, { historyFails: true }, { close: true }, { reopen: true }, { historyFails: false }, { advance: PENDING_CHECK_MS + 5_000 }],
    messages: ["L:user:hi !undelivered"],
    notices: [["error", UNDELIVERED_NOTICE]],
  },
  {
    name: "a refusal names it: marked once, the history does not mark it again",
    steps: [{ send: "hi" }, { frame: { event: "error", client_temp_id: "tmp_id1", status: "rejected", text: "busy" } }, { close: true }],
    messages: ["L:user:hi !undelivered"],
    notices: [["error", "Сообщение не доставлено. Отправьте его ещё раз."]],
    historyCalls: 0,
  },
  {
    name: "a stray turn adopted by message_persisted is let go by the next turn's frames",
    steps: [
      { frame: { event: "message_persisted", turn_id: "stray", role: "assistant", message_id: 99, text: "x" } },
      { frame: { event: "thinking", turn_id: "other" } },
      { frame: { event: "delta", turn_id: "other", text: "ответ" } },
      { frame: { event: "stream_end", turn_id: "other", text: "ответ" } },
      { frame: { event: "turn_end", turn_id: "other" } },
    ],
    messages: ["L:assistant:ответ"],
    want: { agentBusy: false, activeTurnId: null, isThinking: false, agentPhase: "idle" },
  },
  {
    name: "a stray adoption after the send is let go by the sent message's own turn",
    steps: [
      { send: "hi" },
      { frame: { event: "message_persisted", turn_id: "stray", role: "assistant", message_id: 99, text: "x" } },
      { frame: { event: "message_persisted", turn_id: T, role: "user", message_id: 1, client_temp_id: "tmp_id1" } },
      { frame: { event: "thinking", turn_id: T } },
      { frame: { event: "stream_end", turn_id: T, text: "ответ" } },
      { frame: { event: "turn_end", turn_id: T } },
    ],
    messages: ["1:user:hi", "L:assistant:ответ"],
    want: { agentBusy: false, activeTurnId: null },
  },
  {
    name: "the end of a turn never seen starting ends a held turn that shows nothing",
    steps: [
      { send: "hi" },
      { frame: { event: "message_persisted", turn_id: T, role: "user", message_id: 1, client_temp_id: "tmp_id1" } },
      { frame: { event: "turn_end", turn_id: "unseen" } },
    ],
    messages: ["1:user:hi"],
    want: { agentBusy: false, activeTurnId: null },
  },
  {
    name: "a held turn that shows its work is not let go by another turn's end",
    steps: [
      { send: "hi" },
      { frame: { event: "thinking", turn_id: T } },
      { frame: { event: "delta", turn_id: T, text: "ча" } },
      { frame: { event: "turn_end", turn_id: "unseen" } },
      { frame: { event: "delta", turn_id: "other", text: "x" } },
    ],
    messages: ["L:user:hi"],
    want: { activeTurnId: T, streamingText: "чаx", agentBusy: true },
  },
  {
    name: "stop keeps the partial reply before the interruption",
    steps: [
      { send: "hi" },
      { store: ["user", "hi", true] },
      { frame: { event: "message_persisted", turn_id: T, role: "user", message_id: 1, client_temp_id: "tmp_id1" } },
      { frame: { event: "thinking", turn_id: T } },
      { frame: { event: "delta", turn_id: T, text: "частичный " } },
      { frame: { event: "delta", turn_id: T, text: "ответ" } },
      { stop: true },
      { store: ["interrupted", "Остановлено пользователем"] },
      { frame: { event: "message_persisted", turn_id: T, role: "interrupted", message_id: 2, text: "Остановлено пользователем" } },
      { frame: { event: "turn_end", turn_id: T } },
    ],
    messages: ["1:user:hi", "L:assistant:частичный ответ", "2:interrupted:Остановлено пользователем"],
    want: { agentBusy: false, streamingText: "" },
  },
  {
    name: "stop after the reply was complete: the reply once",
    steps: [
      { send: "hi" },
      { store: ["user", "hi", true] },
      { frame: { event: "message_persisted", turn_id: T, role: "user", message_id: 1, client_temp_id: "tmp_id1" } },
      { frame: { event: "delta", turn_id: T, text: "весь ответ" } },
      { stop: true },
      { frame: { event: "stream_end", turn_id: T, text: "весь ответ" } },
      { frame: { event: "turn_end", turn_id: T } },
    ],
    messages: ["1:user:hi", "L:assistant:весь ответ"],
  },
  {
    name: "stop: the history's copy of the partial reply replaces the local one",
    steps: [
      { send: "hi" },
      { store: ["user", "hi", true] },
      { frame: { event: "message_persisted", turn_id: T, role: "user", message_id: 1, client_temp_id: "tmp_id1" } },
      { frame: { event: "delta", turn_id: T, text: "частичный" } },
      { stop: true },
      { store: ["assistant", "частичный"] },
      { store: ["interrupted", "Остановлено пользователем"] },
      { frame: { event: "turn_end", turn_id: T } },
    ],
    messages: ["1:user:hi", "2:assistant:частичный", "3:interrupted:Остановлено пользователем"],
  },
];

let h: Harness;
afterEach(() => {
  h?.store.destroy();
  vi.restoreAllMocks();
});

describe("delivery and stray turns", () => {
  it.each(cases)("$name", async (c) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    h = await connected();
    for (const [role, content] of c.history ?? []) h.server.store(role, content);
    if (c.history) h.store.setMessages(h.server.history.map((m) => ({ ...m })));
    const calls0 = h.server.historyCalls;
    let lastTemp = "";
    for (const step of c.steps) {
      if ("send" in step) {
        expect(h.store.sendMessage(step.send)).toBe(true);
        lastTemp = h.socket().sent.at(-1)!.client_temp_id as string;
      } else if ("frame" in step) h.socket().frame(step.frame);
      else if ("store" in step) h.server.store(step.store[0], step.store[1], step.store[2] ? { client_temp_id: lastTemp } : {});
      else if ("close" in step) h.socket().fail();
      else if ("reopen" in step) {
        await h.clock.advance(1_000);
        h.socket().open();
      } else if ("advance" in step) await h.clock.advance(step.advance);
      else if ("historyFails" in step) h.server.historyFails = step.historyFails;
      else if ("stop" in step) expect(h.store.stopAgent()).toBe(true);
      await flush();
    }
    const s = h.store.getState();
    expect(brief(s.sortedMessages)).toEqual(c.messages);
    if (c.want) expect(pick(s, Object.keys(c.want))).toEqual(c.want);
    if (c.notices) expect(h.notices).toEqual(c.notices);
    if (c.historyCalls !== undefined) expect(h.server.historyCalls - calls0).toBe(c.historyCalls);
  });

  it.each([
    ["a text over the frame limit", "я".repeat(MAX_FRAME_BYTES / 2), false],
    ["a text just under it", "a".repeat(MAX_FRAME_BYTES - 100), true],
  ])("%s: refused before sending with a clear text", async (_n, content, ok) => {
    h = await connected();
    expect(h.store.sendMessage(content)).toBe(ok);
    expect(h.socket().sent.length).toBe(ok ? 1 : 0);
    expect(h.store.getState().messages.length).toBe(ok ? 1 : 0);
    if (!ok) expect(h.notices).toEqual([["error", tooLongText(new TextEncoder().encode(JSON.stringify({ type: "message", content, client_temp_id: "tmp_id1" })).length)]]);
    if (!ok) expect(h.notices[0][1]).toMatch(/^Сообщение слишком длинное \(1\.0 МБ\): сервер принимает не больше 1 МБ\./);
  });
});

describe("the context figures of a turn's end", () => {
  it.each([
    ["a failed turn's 0 of 0 keeps the known figures", { tokens_used: 0, tokens_max: 0 }, [500, 128_000]],
    ["new figures replace them", { tokens_used: 700, tokens_max: 64_000 }, [700, 64_000]],
    ["a use without a maximum is taken", { tokens_used: 800 }, [800, 128_000]],
    ["no figures change nothing", {}, [500, 128_000]],
  ])("%s", async (_n, fields, want) => {
    h = await connected();
    h.store.initTokens(500, 128_000);
    h.socket().frame({ event: "turn_end", ...fields });
    expect([h.store.getState().tokensUsed, h.store.getState().tokensMax]).toEqual(want);
  });
});

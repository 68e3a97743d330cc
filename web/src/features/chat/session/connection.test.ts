import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatStore, chatSocketURL, NOT_AUTHENTICATED, WATCHDOG_RESET_TEXT } from "./chat-store";
import type { ChatState } from "./state";
import { connected, flush, harness, type Harness } from "./testkit";

const pick = (s: ChatState, keys: (keyof ChatState)[]) => Object.fromEntries(keys.map((k) => [k, s[k]]));
const briefList = (h: Harness) => h.store.getState().sortedMessages.map((m) => `${m.id < 0 ? "L" : m.id}:${m.role}:${m.content}${m.delivery_failed ? " !undelivered" : ""}`);
// Times (relative to the start) at which the store opened its sockets.
const socketTimes = (h: Harness, t0: number) => h.sockets.map((s) => s.at - t0);

let h: Harness;
afterEach(() => {
  h?.store.destroy();
  vi.restoreAllMocks();
});

describe("socket address", () => {
  it.each([
    ["https://q.example", "wss://q.example/ws/v1/agents/7/chat?ticket=a%20b%2F%26"],
    ["https://q.example/base/", "wss://q.example/base/ws/v1/agents/7/chat?ticket=a%20b%2F%26"],
    ["http://127.0.0.1:8787", "ws://127.0.0.1:8787/ws/v1/agents/7/chat?ticket=a%20b%2F%26"],
  ])("%s", (base, want) => {
    expect(chatSocketURL(base, 7, "a b/&")).toBe(want);
  });

  it("asks for a fresh ticket for every connection", async () => {
    h = await connected();
    expect(h.socket().url).toBe("wss://q.example/base/ws/v1/agents/7/chat?ticket=t%201%2F%26");
    h.socket().fail();
    await h.clock.advance(1_000);
    expect(h.sockets.map((s) => s.url.split("ticket=")[1])).toEqual(["t%201%2F%26", "t%202%2F%26"]);
  });
});

describe("connecting", () => {
  it.each([
    ["the ticket call fails", (hh: Harness) => void (hh.server.ticketFails = true)],
    ["the answer has no ticket", (hh: Harness) => void (hh.server.getWSTicket = async () => ({}))],
  ])("when %s: Not authenticated, no socket, nothing scheduled", async (_n, breakIt) => {
    h = harness();
    breakIt(h);
    await h.store.connectWS();
    expect(h.sockets).toEqual([]);
    expect(pick(h.store.getState(), ["error", "connection", "connected"])).toEqual({ error: NOT_AUTHENTICATED, connection: "closed", connected: false });
    expect(h.clock.pending()).toBe(1); // the watchdog alone
    expect(h.store.sendMessage("hi")).toBe(false);
  });

  it("without a request adapter no ticket is asked for", async () => {
    h = harness({ hasAdapter: () => false });
    await h.store.connectWS();
    expect([h.server.tickets, h.sockets.length, h.store.getState().error]).toEqual([0, 0, NOT_AUTHENTICATED]);
  });

  it("a newer connect wins over an older one whose ticket answers late", async () => {
    h = harness();
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const original = h.server.getWSTicket;
    h.server.getWSTicket = async () => {
      if (h.server.tickets === 0) {
        h.server.tickets++;
        await slow;
        return { ticket: "old" };
      }
      return original();
    };
    void h.store.connectWS();
    await h.store.connectWS();
    release();
    await flush();
    expect(h.sockets.map((s) => s.url.split("ticket=")[1])).toEqual(["t%202%2F%26"]);
  });

  it("connecting again replaces an open socket: not connected until the new one opens", async () => {
    h = await connected();
    const first = h.socket();
    await h.store.connectWS();
    expect([first.readyState, first.onclose, h.store.getState().connected, h.store.getState().connection]).toEqual([3, null, false, "connecting"]);
    h.socket().open();
    expect(h.store.getState().connected).toBe(true);
  });

  it("on open: connected, error cleared, and a pending question restored", async () => {
    h = harness();
    h.server.ask = { call_id: "c1", question: "Формат?", options: ["PDF", 1] };
    h.server.ticketFails = true;
    await h.store.connectWS();
    h.server.ticketFails = false;
    await h.store.connectWS();
    h.socket().open();
    await flush();
    expect(pick(h.store.getState(), ["connected", "error", "connection", "pendingAsk"])).toEqual({
      connected: true,
      error: "",
      connection: "open",
      pendingAsk: { call_id: "c1", question: "Формат?", buttons: ["PDF"] },
    });
  });

  it("a question that arrived meanwhile is not replaced by the restored one", async () => {
    h = harness();
    let answer!: (v: object) => void;
    h.server.pendingAsk = () => new Promise((r) => (answer = r));
    await h.store.connectWS();
    h.socket().open();
    h.socket().frame({ event: "ask_user", call_id: "live", text: "Живой вопрос" });
    answer({ call_id: "old", question: "Старый" });
    await flush();
    expect(h.store.getState().pendingAsk?.call_id).toBe("live");
  });
});

describe("reconnection schedule", () => {
  it("before the socket was ever open: 3 tries after 1, 2 and 4 s, then REST mode with a retry each minute", async () => {
    h = harness();
    h.refuse.value = true;
    const t0 = h.clock.now;
    void h.store.connectWS();
    await h.clock.advance(500);
    expect(pick(h.store.getState(), ["connection", "retryInSeconds", "connectionNotice"])).toEqual({
      connection: "reconnecting",
      retryInSeconds: 1,
      connectionNotice: "Нет соединения с сервером — повтор через 1 с",
    });
    await h.clock.advance(1_000); // t0 + 1500: the second wait (2 s) began at t0 + 1000
    expect(h.store.getState().connectionNotice).toBe("Нет соединения с сервером — повтор через 2 с");
    await h.clock.advance(7_000 - 1_500 - 1);
    expect(h.store.getState().restMode).toBe(false);
    await h.clock.advance(1);
    expect(pick(h.store.getState(), ["restMode", "connection", "connectionNotice"])).toEqual({
      restMode: true,
      connection: "rest",
      connectionNotice: "Работаем через HTTP",
    });
    await h.clock.advance(200_000 - 7_000);
    expect(socketTimes(h, t0)).toEqual([0, 1_000, 3_000, 7_000, 67_000, 68_000, 70_000, 74_000, 134_000, 135_000, 137_000, 141_000]);
    expect(h.store.getState().connectionNotice).toBe("Работаем через HTTP");
  });

  it("after the socket was open: 10 tries (1, 2, 4, 8, 16, 30 … s), history merged on the re-open", async () => {
    h = await connected();
    const t0 = h.clock.now;
    h.refuse.value = true;
    h.socket().fail();
    await h.clock.advance(181_000 - 1);
    expect(h.store.getState().restMode).toBe(false);
    await h.clock.advance(1);
    expect(h.store.getState().restMode).toBe(true);
    expect(socketTimes(h, t0).slice(1)).toEqual([1_000, 3_000, 7_000, 15_000, 31_000, 61_000, 91_000, 121_000, 151_000, 181_000]);

    // The minute's retry opens: REST mode ends, and the history missed meanwhile comes in.
    h.refuse.value = false;
    h.server.store("user", "пока не было связи");
    await h.clock.advance(60_000);
    h.socket().open();
    await flush();
    expect(pick(h.store.getState(), ["restMode", "connected", "connectionNotice"])).toEqual({ restMode: false, connected: true, connectionNotice: "" });
    expect(briefList(h)).toEqual(["1:user:пока не было связи"]);
  });

  it("the page becoming visible resets the count and connects at once", async () => {
    h = harness();
    h.refuse.value = true;
    const t0 = h.clock.now;
    void h.store.connectWS();
    await h.clock.advance(3_500); // sockets at 0, 1000, 3000; the third wait (4 s) runs
    h.visible.value = false;
    h.visible.fire(); // hidden: nothing
    h.visible.value = true;
    h.visible.fire();
    await h.clock.advance(10_000);
    expect(socketTimes(h, t0)).toEqual([0, 1_000, 3_000, 3_500, 4_500, 6_500, 10_500]);
    expect(h.store.getState().restMode).toBe(true);
  });

  it("a lost socket ends the live turn but keeps the error banner", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    h.socket().frame({ event: "error", text: "Модель вернула ошибку" });
    h.socket().frame({ event: "delta", text: "x" });
    h.socket().fail();
    expect(pick(h.store.getState(), ["error", "connected", "streamingText", "agentBusy", "connection"])).toEqual({
      error: "Модель вернула ошибку",
      connected: false,
      streamingText: "",
      agentBusy: false,
      connection: "reconnecting",
    });
  });
});

describe("sending over the socket", () => {
  it("sends a message with a local copy of the signed-in user and waits for the agent", async () => {
    h = await connected();
    const att = [{ filename: "a.txt", mime_type: "text/plain", size: 3 }];
    expect(h.store.sendMessage("привет", att)).toBe(true);
    expect(h.socket().sent).toEqual([{ type: "message", content: "привет", client_temp_id: "tmp_id1", media: att }]);
    const [copy] = h.store.getState().messages;
    expect(copy).toMatchObject({ id: -1, client_temp_id: "tmp_id1", user_id: 42, role: "user", channel: "chat", attachments: att });
    expect(pick(h.store.getState(), ["waitingForAgent", "agentPhase", "agentBusy"])).toEqual({ waitingForAgent: true, agentPhase: "thinking", agentBusy: true });
  });

  it.each([
    ["blank text without files", "  ", undefined, []],
    ["/stop in capitals with spaces", "  /STOP ", true, [{ type: "control", action: "stop" }]],
  ])("%s", async (_n, input, result, frames) => {
    h = await connected();
    expect(h.store.sendMessage(input)).toBe(result);
    expect(h.socket().sent).toEqual(frames);
  });

  it("a send that throws leaves no local copy", async () => {
    h = await connected();
    h.socket().failSend = true;
    expect(h.store.sendMessage("hi")).toBe(false);
    expect(h.store.getState().messages).toEqual([]);
  });

  it("sending an undelivered message again replaces its failed copy", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    h.socket().frame({ event: "error", client_temp_id: "tmp_id1", text: "busy" });
    expect(briefList(h)).toEqual(["L:user:hi !undelivered"]);
    h.store.sendMessage("hi", [], "tmp_id1");
    expect(briefList(h)).toEqual(["L:user:hi"]);
    expect(h.store.getState().messages[0].client_temp_id).toBe("tmp_id2");
    // Without the id, the newest undelivered copy with the same text is the one.
    h.socket().frame({ event: "error", client_temp_id: "tmp_id2" });
    h.store.sendMessage("hi");
    expect(briefList(h)).toEqual(["L:user:hi"]);
  });

  it("answering a question sends it and clears the question without waiting", async () => {
    h = await connected();
    h.socket().frame({ event: "ask_user", call_id: "q", text: "Формат?", buttons: ["PDF"] });
    expect(h.store.answerAskUser("PDF")).toBe(true);
    expect(h.socket().sent).toEqual([{ type: "message", content: "PDF", client_temp_id: "tmp_id1" }]);
    expect(pick(h.store.getState(), ["pendingAsk", "waitingForAgent"])).toEqual({ pendingAsk: null, waitingForAgent: false });
    expect(briefList(h)).toEqual(["L:user:PDF"]);
  });

  it("stop: one control frame while a stop is under way; the question goes when the agent is busy", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    h.socket().frame({ event: "ask_user", turn_id: "t", call_id: "q", text: "?" });
    h.socket().frame({ event: "delta", turn_id: "t", text: "x" });
    expect(h.store.stopAgent()).toBe(true);
    expect(h.store.stopAgent()).toBe(true);
    expect(h.socket().sent.filter((f) => f.type === "control")).toEqual([{ type: "control", action: "stop" }]);
    expect(pick(h.store.getState(), ["stopInFlight", "pendingAsk"])).toEqual({ stopInFlight: true, pendingAsk: null });
    h.socket().frame({ event: "turn_end", turn_id: "t" });
    expect(h.store.getState().stopInFlight).toBe(false);
  });

  it("stop without a socket and outside REST mode is refused", () => {
    h = harness();
    expect(h.store.stopAgent()).toBe(false);
  });
});

// A store in REST mode: the socket was refused three times.
async function inRestMode(): Promise<Harness> {
  const hh = harness();
  hh.refuse.value = true;
  void hh.store.connectWS();
  await hh.clock.advance(7_000);
  expect(hh.store.getState().restMode).toBe(true);
  return hh;
}

describe("REST mode", () => {
  it("sends over HTTP and polls 2.5, 5 and 10 s apart until the reply is stored", async () => {
    h = await inRestMode();
    h.server.store("assistant", "earlier");
    await h.store.fetchAndMerge();
    const t0 = h.clock.now;
    const polls: number[] = [];
    const fetch = h.server.agentMessages;
    h.server.agentMessages = (a, o) => (polls.push(h.clock.now - t0), fetch(a, o));

    expect(await h.store.sendREST("hi")).toBe(true);
    expect(h.server.restSent).toEqual([{ content: "hi", chatId: undefined }]);
    expect(pick(h.store.getState(), ["waitingForAgent", "agentBusy"])).toEqual({ waitingForAgent: true, agentBusy: true });
    await h.clock.advance(27_500);
    expect(polls).toEqual([2_500, 7_500, 17_500, 27_500]);

    // Something new, not yet the reply: the interval starts again at 2.5 s.
    h.server.store("user", "hi");
    await h.clock.advance(10_000);
    expect(polls.slice(4)).toEqual([37_500]);
    await h.clock.advance(2_500);
    h.server.store("assistant", "ответ");
    await h.clock.advance(5_000);
    expect(polls.slice(5)).toEqual([40_000, 45_000]);
    expect(briefList(h)).toEqual(["1:assistant:earlier", "2:user:hi", "3:assistant:ответ"]);
    expect(h.store.getState().agentBusy).toBe(false);
    await h.clock.advance(60_000);
    expect(polls.length).toBe(7);

    // The next send goes to the same chat.
    await h.store.sendREST("ещё");
    expect(h.server.restSent[1]).toEqual({ content: "ещё", chatId: "c1" });
  });

  it("gives up after 300 s: the message is marked undelivered and the user warned", async () => {
    h = await inRestMode();
    const t0 = h.clock.now;
    await h.store.sendREST("hi");
    // Ticks at 2.5, 7.5, 17.5 … 297.5 s; the first one past the deadline is at 307.5 s.
    await h.clock.advance(307_499);
    expect(briefList(h)).toEqual(["L:user:hi"]);
    await h.clock.advance(1);
    expect(h.clock.now - t0).toBe(307_500);
    expect(briefList(h)).toEqual(["L:user:hi !undelivered"]);
    expect(h.store.getState().agentBusy).toBe(false);
    expect(h.notices).toContainEqual(["warning", "Ответ не получен за отведённое время — обновите историю позже."]);
  });

  it("a refused send marks the copy undelivered", async () => {
    h = await inRestMode();
    h.server.restAnswer = async () => {
      throw new Error("409");
    };
    expect(await h.store.sendREST("hi")).toBe(false);
    expect(briefList(h)).toEqual(["L:user:hi !undelivered"]);
    expect(h.notices).toEqual([["error", "Не удалось отправить сообщение."]]);
  });

  it.each([
    ["stopped", []],
    ["already_idle", []],
    ["cleanup_unconfirmed", [["warning", "Ход прерван. Завершение одной из операций подтвердить не удалось."]]],
    ["stopped_no_divider", [["warning", "Не удалось сохранить отметку об остановке."]]],
    ["still_running", [["info", "Сигнал остановки отправлен. Ожидаем завершения операции."]]],
  ])("a stop answered %s", async (status, notices) => {
    h = await inRestMode();
    await h.store.sendREST("hi");
    h.server.restAnswer = async (content) => (content === "/stop" ? { chat_id: "c1", stop_status: status } : {});
    expect(h.store.stopAgent()).toBe(true);
    await flush();
    expect(h.server.restSent.map((r) => r.content)).toEqual(["hi", "/stop"]);
    expect(h.notices).toEqual(notices);
    const settled = status !== "still_running";
    expect(pick(h.store.getState(), ["stopInFlight", "agentBusy"])).toEqual({ stopInFlight: false, agentBusy: !settled });
  });

  it("an interrupted reply after the user's stop ends the poll though the message was never confirmed", async () => {
    h = await inRestMode();
    await h.store.sendREST("hi");
    h.server.restAnswer = async () => ({ stop_status: "still_running" });
    h.store.stopAgent();
    await flush();
    h.server.store("interrupted", "Остановлено пользователем");
    const calls = h.server.historyCalls;
    await h.clock.advance(2_500);
    expect(h.store.getState().agentBusy).toBe(false);
    await h.clock.advance(30_000);
    expect(h.server.historyCalls).toBe(calls + 1);
  });
});

describe("watchdog", () => {
  it("marks a silent turn unresponsive after 90 s and resets it after 5 minutes", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    h.socket().frame({ event: "thinking", turn_id: "t", agent_name: "Мира" });
    await h.clock.advance(90_000);
    expect(h.store.getState().agentPhase).toBe("thinking");
    await h.clock.advance(5_000);
    expect(pick(h.store.getState(), ["agentPhase", "isThinking", "thinkingAgentName", "agentBusy"])).toEqual({
      agentPhase: "unresponsive",
      isThinking: false,
      thinkingAgentName: "",
      agentBusy: true,
    });
    await h.clock.advance(300_000 - 95_000);
    expect(h.store.getState().agentBusy).toBe(true);
    await h.clock.advance(5_000);
    expect(pick(h.store.getState(), ["agentPhase", "agentBusy", "lastErrorText"])).toEqual({ agentPhase: "idle", agentBusy: false, lastErrorText: WATCHDOG_RESET_TEXT });
    expect(WATCHDOG_RESET_TEXT).toBe("Ход агента сброшен: сервер не отвечал более 5 мин.");
    expect(h.notices).toEqual([["error", WATCHDOG_RESET_TEXT]]);
  });

  it("a frame wakes an unresponsive turn; a running tool keeps it past the hard limit", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    h.socket().frame({ event: "tool_start", tool: "build", call_id: "b" });
    await h.clock.advance(95_000);
    expect(h.store.getState().agentPhase).toBe("unresponsive");
    h.socket().frame({ event: "ready" });
    expect(h.store.getState().agentPhase).toBe("thinking");
    await h.clock.advance(400_000);
    expect(pick(h.store.getState(), ["agentPhase", "agentBusy"])).toEqual({ agentPhase: "unresponsive", agentBusy: true });
  });
});

describe("destroy", () => {
  it("leaves no timer, socket or listener, and nothing late changes the state", async () => {
    h = await connected();
    let ticket!: (v: { ticket: string }) => void;
    h.store.sendMessage("hi");
    h.socket().frame({ event: "extraction_end", detail: "2" });
    h.socket().frame({ event: "subagent_spawned", task_id: "a" });
    h.socket().frame({ event: "subagent_completed", task_id: "a" });
    const sock = h.socket();
    sock.fail(); // a reconnect and its countdown are scheduled
    h.server.getWSTicket = () => new Promise((r) => (ticket = r));
    await h.clock.advance(1_000); // the reconnect waits for its ticket
    const history = h.server.agentMessages;
    let late!: () => void;
    h.server.agentMessages = (a, o) => new Promise((r) => (late = () => r(history(a, o))));
    void h.store.fetchAndMerge();

    const changes = vi.fn();
    h.store.subscribe(changes);
    h.store.destroy();
    expect(h.clock.pending()).toBe(0);
    const before = h.store.getState();
    ticket({ ticket: "late" });
    h.server.store("assistant", "late");
    late();
    h.visible.fire();
    await h.clock.advance(1_000_000);
    expect(h.sockets.length).toBe(1);
    expect(changes).not.toHaveBeenCalled();
    expect(h.store.getState()).toBe(before);
    expect([sock.onmessage, sock.onclose]).toEqual([null, null]);
  });

  it("closes an open socket and detaches it", async () => {
    h = await connected();
    const sock = h.socket();
    h.store.destroy();
    expect([sock.readyState, sock.onmessage, sock.onopen, h.store.isWsOpen()]).toEqual([3, null, null, false]);
    expect(h.clock.pending()).toBe(0);
  });

  it("a REST send that answers after destroy changes nothing and schedules nothing", async () => {
    h = await inRestMode();
    let answer!: (v: object) => void;
    h.server.restAnswer = () => new Promise((r) => (answer = r));
    const sent = h.store.sendREST("hi");
    h.store.destroy();
    answer({ chat_id: "c" });
    expect(await sent).toBe(false);
    expect(h.clock.pending()).toBe(0);
  });
});

describe("state helpers", () => {
  it("initTokens keeps only values above 0; resetState clears the turn and the tokens", async () => {
    h = await connected();
    h.store.initTokens(10, 0);
    h.store.initTokens(0, 100);
    expect(pick(h.store.getState(), ["tokensUsed", "tokensMax"])).toEqual({ tokensUsed: 10, tokensMax: 100 });
    h.store.sendMessage("hi");
    h.socket().frame({ event: "ask_user", call_id: "q", text: "?" });
    h.store.resetState();
    expect(pick(h.store.getState(), ["tokensUsed", "tokensMax", "pendingAsk", "agentBusy"])).toEqual({ tokensUsed: 0, tokensMax: 0, pendingAsk: null, agentBusy: false });
  });

  it("a local message is anchored after the newest server message; a history page whose first id is 0 changes nothing", async () => {
    h = harness();
    h.store.setMessages([{ id: 10, role: "user", content: "a" } as never, { id: 12, role: "user", content: "b" } as never]);
    h.store.appendMessage({ id: -5, role: "user", content: "local", sort_anchor: 10 } as never);
    h.store.appendMessage({ id: -6, role: "user", content: "new" } as never);
    expect(h.store.getState().sortedMessages.map((m) => m.content)).toEqual(["a", "local", "b", "new"]);
    expect(h.store.getState().messages[3].sort_anchor).toBe(12);
    expect(h.store.getState().oldestServerId).toBe(10);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    h.server.history = [{ id: 0, role: "user", content: "zero" } as never];
    await h.store.fetchAndMerge();
    expect(h.store.getState().messages.length).toBe(4);
  });
});

// The store is plain TypeScript: it builds and runs without a DOM.
it("needs no browser objects", () => {
  expect(typeof ChatStore).toBe("function");
});

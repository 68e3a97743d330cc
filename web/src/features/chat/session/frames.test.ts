import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../messages/message";
import { REASONING_BUFFER_CAP, type ChatState } from "./state";
import { connected, serverMessage, type Harness } from "./testkit";

type F = Record<string, unknown> | string;

// One line per message of the sorted view: id (L for a local copy), role, content and marks.
const brief = (list: ChatMessage[]) =>
  list.map(
    (m) =>
      `${m.id < 0 ? "L" : m.id}:${m.role}:${m.content}` +
      `${m.turn_failed ? " !failed" : ""}${m.error_detail ? `(${m.error_detail})` : ""}` +
      `${m.persist_failed ? " !unsaved" : ""}${m.delivery_failed ? " !undelivered" : ""}` +
      `${m.reasoning ? ` [${m.reasoning}]` : ""}`,
  );

const pick = (s: ChatState, keys: string[]) => Object.fromEntries(keys.map((k) => [k, s[k as keyof ChatState]]));

interface Case {
  name: string;
  history?: ChatMessage[]; // in the list before the frames
  send?: string; // the user sends this first (over the socket)
  frames: F[];
  want?: Partial<ChatState>;
  messages?: string[];
  notices?: [string, string][];
  warns?: string[];
  todos?: [number, unknown[]][];
  todoLoads?: number[];
}

const TURN = "turn-1";
const fr = (event: string, fields: Record<string, unknown> = {}) => ({ event, turn_id: TURN, ...fields });

const cases: Case[] = [
  {
    name: "ready, unknown events, ignored progress events and text that is not JSON change nothing",
    send: "hi",
    frames: [{ event: "ready" }, "not json", "[1]", { event: "kg_progress" }, { event: "update.progress", text: "x" }, { event: "bogus" }],
    want: { waitingForAgent: true, agentPhase: "thinking", streamingText: "", activeTurnId: null },
    messages: ["L:user:hi"],
  },
  {
    name: "message_persisted of the user's copy gives it the server id",
    history: [serverMessage(5, "assistant", "before")],
    send: "hi",
    frames: [fr("message_persisted", { role: "user", message_id: 6, client_temp_id: "tmp_id1", text: "hi" })],
    want: { activeTurnId: TURN },
    messages: ["5:assistant:before", "6:user:hi"],
  },
  {
    name: "message_persisted without client_temp_id, or for a copy already replaced, changes nothing",
    send: "hi",
    frames: [
      fr("message_persisted", { role: "user", message_id: 6, text: "hi" }),
      fr("message_persisted", { role: "user", message_id: 6, client_temp_id: "tmp_gone" }),
      fr("message_persisted", { role: "assistant", message_id: "7", text: "x" }),
    ],
    messages: ["L:user:hi"],
    warns: [
      "message_persisted: frame without client_temp_id or message_id dropped",
      "message_persisted: assistant frame without message_id or text dropped",
    ],
  },
  {
    name: "thinking starts the turn and adopts its id",
    send: "hi",
    frames: [fr("thinking", { agent_name: "Мира" })],
    want: { isThinking: true, thinkingAgentName: "Мира", agentPhase: "thinking", activeTurnId: TURN, agentBusy: true },
  },
  {
    name: "deltas stream the reply; reasoning loses hidden controls",
    send: "hi",
    frames: [
      fr("thinking", { agent_name: "Мира" }),
      fr("reasoning_delta", { text: "a\u200Bb\u202Ec\u2066d\uFEFF" }),
      fr("delta", { text: "При" }),
      fr("delta", { text: "вет" }),
    ],
    want: { isThinking: false, thinkingAgentName: "", streamingText: "Привет", streamingReasoning: "abcd", agentPhase: "thinking" },
  },
  {
    name: "reasoning stops at the cap: the excess of a fragment is cut, later fragments dropped",
    send: "hi",
    frames: [fr("reasoning_delta", { text: "r".repeat(REASONING_BUFFER_CAP - 2) }), fr("reasoning_delta", { text: "abcd" }), fr("reasoning_delta", { text: "z" })],
    want: { streamingReasoning: "r".repeat(REASONING_BUFFER_CAP - 2) + "ab" },
  },
  {
    name: "a reasoning value that is not text counts as empty",
    send: "hi",
    frames: [fr("reasoning_delta", { text: 5 })],
    want: { streamingReasoning: "" },
    warns: ["reasoning_delta: text is not a string"],
  },
  {
    name: "stream_end uses the streamed text and reasoning, appends the reply and ends the turn",
    send: "hi",
    frames: [fr("reasoning_delta", { text: "why" }), fr("delta", { text: "streamed" }), fr("stream_end", { text: "frame text", reasoning_text: "other" })],
    want: { streamingText: "", waitingForAgent: false, agentPhase: "idle", activeTurnId: null, agentBusy: false },
    messages: ["L:user:hi", "L:assistant:streamed [why]"],
  },
  {
    name: "stream_end without deltas takes the frame's text and reasoning",
    send: "hi",
    frames: [fr("stream_end", { text: "whole", reasoning_text: "because" })],
    messages: ["L:user:hi", "L:assistant:whole [because]"],
  },
  {
    name: "a blank stream_end leaves the turn running",
    send: "hi",
    frames: [fr("thinking"), fr("stream_end", { text: "  " })],
    want: { waitingForAgent: true, isThinking: false, activeTurnId: TURN },
    messages: ["L:user:hi"],
  },
  {
    name: "the same final text as stream_end and message is shown once; after turn_end it may come again",
    send: "hi",
    frames: [
      fr("stream_end", { text: "same" }),
      fr("message", { text: " same " }),
      fr("turn_end", {}),
      { event: "message", turn_id: "turn-2", text: "same" },
    ],
    messages: ["L:user:hi", "L:assistant:same", "L:assistant:same"],
  },
  {
    name: "message appends a complete reply and clears a pending question",
    send: "hi",
    frames: [fr("ask_user", { call_id: "a", text: "q?" }), fr("message", { text: "whole" })],
    want: { pendingAsk: null, waitingForAgent: false },
    messages: ["L:user:hi", "L:assistant:whole"],
  },
  {
    name: "stop_pending while busy notifies with the frame's text, else the default",
    send: "hi",
    frames: [fr("stop_pending", { text: "Жду записи файла" }), fr("stop_pending", {})],
    notices: [
      ["info", "Жду записи файла"],
      ["info", "Ожидаем завершения операции."],
    ],
  },
  {
    name: "stop_pending while idle says nothing",
    frames: [fr("stop_pending", { text: "x" })],
    notices: [],
  },
  {
    name: "turn_end takes the tokens, ends the turn and reloads the todos",
    send: "hi",
    frames: [fr("thinking"), fr("turn_end", { tokens_used: 120, tokens_max: 8000, persist_failed: false })],
    want: { tokensUsed: 120, tokensMax: 8000, waitingForAgent: false, isThinking: false, activeTurnId: null, agentPhase: "idle" },
    todoLoads: [7],
  },
  {
    name: "turn_end with persist_failed marks the turn's local replies and warns",
    history: [serverMessage(3, "assistant", "old")],
    send: "hi",
    frames: [fr("stream_end", { text: "one" }), fr("turn_end", { persist_failed: true })],
    messages: ["3:assistant:old", "L:user:hi", "L:assistant:one !unsaved"],
    notices: [["warning", "Ответ показан, но не сохранён (ошибка БД) — при перезагрузке он может пропасть."]],
  },
  {
    name: "turn_end with persist_failed and no local reply warns about the reply",
    send: "hi",
    frames: [fr("turn_end", { persist_failed: true })],
    notices: [["warning", "Ответ агента не сохранён (ошибка БД)."]],
  },
  {
    name: "todo.updated feeds the todos store, and turn_end then does not reload them",
    send: "hi",
    frames: [
      fr("todo.updated", { agent_id: 7, data: '[{"id":1}]' }),
      fr("todo.updated", { agent_id: 7, data: { not: "a list" } }),
      fr("todo.updated", { agent_id: 0, data: [] }),
      fr("turn_end", {}),
    ],
    todos: [
      [7, [{ id: 1 }]],
      [7, []],
    ],
    todoLoads: [],
  },
  {
    name: "agent_status busy with running tools restores the turn in progress",
    frames: [
      {
        event: "agent_status",
        busy: true,
        turn_id: "t9",
        text: "",
        streaming_text: "part",
        reasoning_text: "r",
        active_tools: [{ name: "grep", call_id: "c1", started_at: 1_700_000_000 }, { call_id: "c2", started_at: "2026-01-01T00:00:00Z" }],
      },
    ],
    want: {
      waitingForAgent: true,
      isThinking: false,
      thinkingAgentName: "",
      streamingText: "part",
      streamingReasoning: "r",
      agentPhase: "running_tool",
      activeTurnId: "t9",
    },
  },
  {
    name: "agent_status busy with nothing shown yet is thinking under the agent's name",
    frames: [{ event: "agent_status", busy: true, turn_id: "t9", active_tools: [] }],
    want: { waitingForAgent: true, isThinking: true, thinkingAgentName: "Мира", agentPhase: "thinking", activeToolEntries: [] },
  },
  {
    name: "agent_status not busy ends the turn",
    send: "hi",
    frames: [fr("delta", { text: "x" }), { event: "agent_status", busy: false }],
    want: { waitingForAgent: false, streamingText: "", agentBusy: false, activeTurnId: null },
  },
  {
    name: "retry shows its notice, or the default one",
    send: "hi",
    frames: [{ event: "retry" }],
    want: { agentPhase: "retrying", retryMessage: "Модель не отвечает, повторяю попытку…" },
  },
  {
    name: "a turn error ends the turn with a failed reply carrying its detail",
    send: "hi",
    frames: [fr("delta", { text: "Начинаю" }), fr("error", { text: "Модель вернула ошибку", detail: "502" })],
    want: { error: "Модель вернула ошибку", lastErrorText: "Модель вернула ошибку", streamingText: "", waitingForAgent: false },
    messages: ["L:user:hi", "L:assistant:Модель вернула ошибку !failed(502)"],
  },
  {
    name: "a turn error without text says Ошибка агента",
    send: "hi",
    frames: [fr("error", {})],
    want: { error: "Ошибка агента" },
    messages: ["L:user:hi", "L:assistant:Ошибка агента !failed"],
  },
  {
    name: "an error about the sent message marks it undelivered, whatever its turn id",
    send: "hi",
    frames: [fr("thinking"), { event: "error", turn_id: "other", client_temp_id: "tmp_id1", status: "rejected", text: "busy" }],
    want: { waitingForAgent: false, isThinking: false },
    messages: ["L:user:hi !undelivered"],
    notices: [["error", "Сообщение не доставлено. Отправьте его ещё раз."]],
  },
  {
    name: "delivery errors for unknown copies and unsaved messages only warn",
    send: "hi",
    frames: [
      { event: "error", client_temp_id: "tmp_unknown", text: "x" },
      { event: "error", client_temp_id: "tmp_unknown", status: "persist_failed" },
      { event: "error", client_temp_id: "tmp_id1", status: "persist_failed", text: "БД недоступна" },
      { event: "error", client_temp_id: "tmp_id1", status: "persist_failed" },
    ],
    want: { waitingForAgent: true },
    messages: ["L:user:hi"],
    notices: [
      ["warning", "Возможна ошибка доставки сообщения."],
      ["warning", "БД недоступна"],
      ["warning", "Сообщение отправлено, но временно не сохранено (ошибка БД)."],
    ],
  },
  {
    name: "terminal frames of another turn never end the current one",
    send: "hi",
    frames: [
      fr("thinking"),
      { event: "stream_end", turn_id: "old", text: "stale" },
      { event: "turn_end", turn_id: "old" },
      { event: "ask_user", turn_id: "old", call_id: "c", text: "q" },
      { event: "error", turn_id: "old", text: "e" },
    ],
    want: { isThinking: true, activeTurnId: TURN, pendingAsk: null, error: "" },
    messages: ["L:user:hi"],
  },
  {
    name: "tools start and end by call id; an unknown end is dropped",
    send: "hi",
    frames: [
      fr("tool_start", { tool: "grep", call_id: "c1", detail: "TODO", arguments: '{"q":"TODO"}', started_at: "s1" }),
      fr("tool_start", { call_id: "c2" }),
      fr("tool_end", { tool: "grep", call_id: "nope" }),
      fr("tool_end", { tool: "grep", call_id: "c1", status: "error", took: "1s", detail: "d", completed_at: "e1", is_async: true, task_id: "k" }),
    ],
    want: {
      agentPhase: "running_tool",
      activeToolEntries: [
        { tool: "grep", call_id: "c1", args_preview: "TODO", args_full: '{"q":"TODO"}', status: "error", took: "1s", detail: "d", started_at: "s1", completed_at: "e1", is_async: true, task_id: "k" },
        { tool: "unknown", call_id: "c2", args_preview: "", args_full: "", status: "running", took: "", detail: "", started_at: "", completed_at: "", is_async: false, task_id: "" },
      ],
    },
    warns: ["tool_end dropped: no matching running entry"],
  },


  {
    name: "tool_batch_end records the batch under its server id; a second batch of that title extends it",
    send: "hi",
    frames: [
      fr("tool_start", { tool: "a", call_id: "1" }),
      fr("tool_batch_end", { detail: "Ищу", tools: [{ tool: "a" }], message_id: 9 }),
      fr("tool_batch_end", { detail: "Ищу", tools: '[{"tool":"b"}]', message_id: 9 }),
      fr("tool_batch_end", { detail: "Другое", tools: [{ tool: "c" }], message_id: 9 }),
    ],
    want: { activeToolEntries: [] },
    messages: ['9:tool_iteration:{"title":"Ищу","entries":[{"tool":"a"},{"tool":"b"}]}', "L:user:hi"],
    warns: ["tool_batch_end title mismatch on merge"],
  },
  {
    name: "tool_batch_end without an id extends the last batch of its title, else adds a local one",
    send: "hi",
    frames: [
      fr("tool_batch_end", { tools: [{ tool: "a" }] }),
      fr("tool_batch_end", { tools: [{ tool: "b" }] }),
      fr("tool_batch_end", { detail: "Иначе", tools: "not json" }),
    ],
    messages: [
      "L:user:hi",
      'L:tool_iteration:{"title":"Выполняю действия","entries":[{"tool":"a"},{"tool":"b"}]}',
      'L:tool_iteration:{"title":"Иначе","entries":[]}',
    ],
  },
  {
    name: "tool_iteration_update replaces the entries and keeps the title",
    history: [serverMessage(4, "tool_iteration", '{"title":"Старое","entries":[{"tool":"a"}]}'), serverMessage(5, "tool_iteration", "broken")],
    frames: [
      { event: "tool_iteration_update", message_id: 4, tools: [{ tool: "z" }], detail: "Новое" },
      { event: "tool_iteration_update", message_id: 5, tools: [] },
      { event: "tool_iteration_update", message_id: 99, tools: [] },
    ],
    messages: ['4:tool_iteration:{"title":"Старое","entries":[{"tool":"z"}]}', '5:tool_iteration:{"title":"Выполняю действия","entries":[]}'],
  },
  {
    name: "memory extraction runs and counts its facts",
    frames: [{ event: "extraction_start" }, { event: "extraction_end", detail: "3" }],
    want: { extractionActive: false, extractionCount: 3 },
  },
  {
    name: "an extraction count that is not a number is 0",
    frames: [{ event: "extraction_start" }, { event: "extraction_end", detail: "3 facts" }],
    want: { extractionActive: false, extractionCount: 0 },
  },
  {
    name: "sub-agents are counted while they run",
    frames: [
      { event: "subagent_spawned", task_id: "a", prompt_preview: "p", profile: "researcher" },
      { event: "subagent_spawned", prompt_preview: "no id" },
      { event: "subagent_completed", task_id: "a", status: "failed" },
      { event: "subagent_completed", task_id: "unknown" },
    ],
    want: { activeSubagentCount: 1, subagentPanelVisible: true },
  },
  {
    name: "ask_user with buttons asks the part before the options",
    send: "hi",
    frames: [fr("thinking"), fr("ask_user", { call_id: "q1", text: " Какой формат? \n\nOptions: PDF, MD", buttons: ["PDF", "MD", 3] })],
    want: { pendingAsk: { call_id: "q1", question: "Какой формат?", buttons: ["PDF", "MD"] }, isThinking: false, waitingForAgent: false },
  },
  {
    name: "ask_user without buttons asks the whole text",
    frames: [fr("ask_user", { call_id: "q1", text: "Вопрос?\n\nOptions: нет", buttons: [] })],
    want: { pendingAsk: { call_id: "q1", question: "Вопрос?\n\nOptions: нет", buttons: [] } },
  },
  {
    name: "the assistant's message_persisted gives the id to the local reply with that text",
    history: [serverMessage(2, "user", "q")],
    frames: [fr("stream_end", { text: "ответ " }), fr("message_persisted", { role: "assistant", message_id: 3, text: " ответ" })],
    messages: ["2:user:q", "3:assistant:ответ "],
  },
];

let h: Harness;
afterEach(() => {
  h?.store.destroy();
  vi.restoreAllMocks();
});

describe("server frames", () => {
  it.each(cases)("$name", async (c) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    h = await connected();
    if (c.history) h.store.setMessages(c.history);
    if (c.send) expect(h.store.sendMessage(c.send)).toBe(true);
    for (const f of c.frames) h.socket().frame(f);
    const s = h.store.getState();
    if (c.want) expect(pick(s, Object.keys(c.want))).toEqual(c.want);
    if (c.messages) expect(brief(s.sortedMessages)).toEqual(c.messages);
    if (c.notices) expect(h.notices).toEqual(c.notices);
    if (c.warns) expect(warn.mock.calls.map((a) => a[0])).toEqual(c.warns);
    if (c.todos) expect(h.todos).toEqual(c.todos);
    if (c.todoLoads) expect(h.todoLoads).toEqual(c.todoLoads);
  });

  it("keeps what the frames of one turn built, in detail", async () => {
    h = await connected();
    h.store.sendMessage("hi");
    const sock = h.socket();
    sock.frame(fr("tool_start", { tool: "ls", started_at: "1" }));
    sock.frame(fr("tool_start", { tool: "ls", started_at: "2" }));
    sock.frame(fr("tool_end", { tool: "ls" }));
    expect(h.store.getState().activeToolEntries.map((e) => `${e.started_at}:${e.status}`)).toEqual(["1:completed", "2:running"]);

    sock.frame(fr("tool_start", { tool: "skill", call_id: "s1", arguments: '{"action":"begin","name":"report","goal":"g"}' }));
    sock.frame(fr("tool_start", { tool: "skill", call_id: "s2", arguments: '{"action":"begin","name":"report"}' }));
    sock.frame(fr("tool_end", { tool: "skill", call_id: "s2", arguments: '{"action":"end","name":"report"}' }));
    const runs = h.store.getState().activeSkillRuns;
    expect(runs.map((r) => [r.name, r.goal])).toEqual([["report", "g"]]);
    expect(runs[0].id).toMatch(/^skill_id\d+$/);

    sock.frame({ event: "agent_status", busy: true, turn_id: TURN, active_tools: [{ name: "grep", call_id: "c", started_at: 1_700_000_000 }] });
    expect(h.store.getState().activeToolEntries.map((e) => [e.tool, e.started_at])).toEqual([["grep", "2023-11-14T22:13:20.000Z"]]);
  });

  it("the extraction count and the sub-agent area clear after their pauses", async () => {
    h = await connected();
    const sock = h.socket();
    sock.frame({ event: "extraction_end", detail: "3" });
    sock.frame({ event: "subagent_spawned", task_id: "a" });
    sock.frame({ event: "subagent_completed", task_id: "a" });
    await h.clock.advance(3_999);
    expect(pick(h.store.getState(), ["extractionCount", "subagentPanelVisible", "activeSubagentCount"])).toEqual({
      extractionCount: 3,
      subagentPanelVisible: true,
      activeSubagentCount: 0,
    });
    expect(h.store.getState().activeSubagents.get("a")?.status).toBe("completed");
    await h.clock.advance(1);
    expect(h.store.getState().extractionCount).toBe(0);
    // A new spawn cancels the pending hide.
    sock.frame({ event: "subagent_spawned", task_id: "b" });
    await h.clock.advance(5_000);
    expect([h.store.getState().subagentPanelVisible, h.store.getState().activeSubagentCount]).toEqual([true, 1]);
    sock.frame({ event: "subagent_completed", task_id: "b", status: "cancelled" });
    await h.clock.advance(5_000);
    expect([h.store.getState().subagentPanelVisible, h.store.getState().activeSubagents.size]).toEqual([false, 0]);
  });

  it("thinking and a busy snapshot fetch the history when the user's message is missing", async () => {
    h = await connected();
    h.server.store("user", "from another device");
    h.socket().frame(fr("thinking"));
    await h.clock.advance(0);
    expect(brief(h.store.getState().sortedMessages)).toEqual(["1:user:from another device"]);
    const calls = h.server.historyCalls;
    h.socket().frame({ event: "agent_status", busy: true, turn_id: TURN });
    await h.clock.advance(0);
    expect(h.server.historyCalls).toBe(calls); // the last message is the user's now
  });
});

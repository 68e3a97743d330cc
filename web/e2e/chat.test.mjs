// The chat store in Chromium against the real browser host and the development server: the
// page's own API client and request adapter, tickets, the WebSocket straight to the server,
// reconnection and REST mode. The store is driven through window.__dzChatTest, the test hook
// the harness adds to the page.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { addChatHook, browserTests, connect, page, server } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
let chatId;

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator("header.topbar").getByText("подключено", { exact: true }).waitFor(WAIT);
    await addChatHook(page);
  },
  tearDown: async () => {
    if (chatId !== undefined) await call("destroy", chatId).catch(() => {});
    chatId = undefined;
    await control("refuse", { on: false });
  },
});

const call = (name, ...args) => page.evaluate(([n, a]) => window.__dzChatTest[n](...a), [name, args]);
const state = () => call("state", chatId);

async function control(path, body) {
  const r = await fetch(`${server.url}/__control/chat/${path}`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(r.status, 200, await r.text());
}

// Polls the store's state until `ok` holds; fails with the last state seen.
async function until(what, ok, timeout = 30_000) {
  const end = Date.now() + timeout;
  let s;
  while (Date.now() < end) {
    s = await state();
    if (ok(s)) return s;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: not reached; last state ${JSON.stringify({ ...s, messages: s?.messages.slice(-4) })}`);
}

async function openChat(agent) {
  chatId = await call("open", agent, "агент");
  return until("socket open", (s) => s.connected);
}

const count = (s, role, content) => s.messages.filter((m) => m.role === role && m.content === content).length;
const replyTo = (text) => `Вы написали: «${text}».\n\nЭто ответ сценарного агента devserver. Наберите \`/help\`, чтобы увидеть команды.`;

// Every server id once, and each given (role, text) exactly once.
function assertOnce(s, pairs) {
  const ids = s.messages.filter((m) => m.id > 0).map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length, "every server id once");
  for (const [role, content] of pairs) assert.equal(count(s, role, content), 1, `${role} ${content.slice(0, 40)} once`);
}

describe("chat session", () => {
  test("a streamed reply arrives whole; the user's copy carries the user's id", async () => {
    await openChat(2);
    assert.equal(await call("send", chatId, "привет из e2e"), true);
    const local = (await state()).messages.find((m) => m.content === "привет из e2e");
    assert.ok(local.user_id > 0, `the local copy's user id: ${JSON.stringify(local)}`);
    const s = await until("reply stored", (x) => !x.agentBusy && x.messages.some((m) => m.role === "assistant" && m.id > 0 && m.content === replyTo("привет из e2e")));
    assertOnce(s, [["user", "привет из e2e"], ["assistant", replyTo("привет из e2e")]]);
    assert.ok(s.messages.find((m) => m.content === "привет из e2e").id > 0);
  });

  test("a tool call shows its start and end, and the batch is recorded", async () => {
    await openChat(2);
    await call("send", chatId, "/tools");
    const s = await until("tools done", (x) => !x.agentBusy && x.messages.some((m) => m.role === "assistant" && m.content === "Готово: нашёл прогноз и прочитал README."));
    const search = s.tools.filter((t) => t.startsWith("web_search:"));
    assert.deepEqual(search.map((t) => t.split(":").pop()), ["running", "completed"]);
    const batch = s.messages.filter((m) => m.role === "tool_iteration" && m.id > 0).pop();
    const content = JSON.parse(batch.content);
    assert.equal(content.title, "Выполняю действия");
    assert.equal(content.entries[0].detail, "погода в Москве: 3 источника");
  });

  test("the agent's question is answered", async () => {
    await openChat(3);
    await call("send", chatId, "/ask");
    const asked = await until("question", (x) => x.pendingAsk !== null);
    assert.deepEqual(asked.pendingAsk.buttons, ["PDF", "Markdown", "Таблица"]);
    assert.equal(asked.pendingAsk.question, "Какой формат отчёта выбрать?");
    assert.equal(await call("answer", chatId, "Markdown"), true);
    const s = await until("answer's reply", (x) => x.messages.some((m) => m.role === "assistant" && m.content.startsWith("Принято: «Markdown»")));
    assert.equal(s.pendingAsk, null);
  });

  test("stop ends a turn and keeps what was streamed, before the interruption", async () => {
    await openChat(3);
    await call("send", chatId, "/slow");
    const streamed = await until("streaming", (x) => x.streamingText.length > 10);
    assert.equal(await call("stop", chatId), true);
    const s = await until("stopped", (x) => !x.agentBusy && x.messages.some((m) => m.role === "interrupted" && m.id > 0));
    assert.equal(s.streamingText, "");
    const whole = "Медленный ответ: каждая часть приходит с заметной паузой.";
    const kept = s.messages.filter((m) => m.role === "assistant" && m.content !== "" && whole.startsWith(m.content));
    assert.equal(kept.length, 1, JSON.stringify(s.messages.slice(-3)));
    assert.ok(kept[0].content.startsWith(streamed.streamingText), `${kept[0].content} after ${streamed.streamingText}`);
    const at = (m) => s.messages.indexOf(m);
    assert.ok(at(kept[0]) < at(s.messages.filter((m) => m.role === "interrupted").pop()), "the reply before the interruption");
    await call("history", chatId);
    assert.equal((await state()).messages.filter((m) => m.content === kept[0].content).length, 1, "a later merge keeps it once");
  });

  test("a message lost with its socket is marked undelivered; sent again it is stored once", async () => {
    await openChat(1);
    await control("lose", { agent_id: 1, count: 1 });
    assert.equal(await call("send", chatId, "потеряется в пути"), true);
    const lost = await until("marked undelivered", (x) => x.messages.some((m) => m.content === "потеряется в пути" && m.delivery_failed));
    assert.equal(lost.agentBusy, false);
    await until("socket back", (x) => x.connected);
    assert.equal(await call("send", chatId, "потеряется в пути"), true);
    const s = await until("stored", (x) => !x.agentBusy && x.messages.some((m) => m.role === "assistant" && m.id > 0 && m.content === replyTo("потеряется в пути")));
    assertOnce(s, [["user", "потеряется в пути"]]);
    assert.ok(s.messages.find((m) => m.content === "потеряется в пути").id > 0);
  });

  test("a message over the socket's limit is refused before it is sent", async () => {
    await openChat(1);
    const long = "ж".repeat(600_000); // 1.2 MB as UTF-8
    assert.equal(await call("send", chatId, long), false);
    const s = await state();
    assert.equal(s.connected, true, "the socket stays open");
    assert.ok(!s.messages.some((m) => m.content === long));
  });

  test("a stray adopted turn does not hold the chat when a turn from elsewhere runs", async () => {
    await openChat(2);
    await control("frame", { agent_id: 2, frame: { event: "message_persisted", turn_id: "stray-e2e", role: "assistant", message_id: 987654, text: "никогда" } });
    const elsewhere = await fetch(`${server.url}/api/v1/agents/2/chat`, {
      method: "POST",
      headers: { Authorization: `Bearer ${server.demo}`, "Content-Type": "application/json" },
      body: JSON.stringify({ content: "с другого устройства" }),
    });
    assert.equal(elsewhere.status, 200, await elsewhere.text());
    const s = await until("the other turn ends here too", (x) => x.agentPhase === "idle" && !x.agentBusy && x.messages.some((m) => m.id > 0 && m.content === replyTo("с другого устройства")), 15_000);
    assertOnce(s, [["assistant", replyTo("с другого устройства")]]);
  });

  test("a socket killed mid-turn reconnects, and the history leaves every message once", async () => {
    await openChat(1);
    await call("send", chatId, "/slow");
    await until("streaming", (x) => x.streamingText !== "");
    await control("drop", { agent_id: 1, abrupt: true });
    await until("socket lost", (x) => !x.connected);
    await until("socket back", (x) => x.connected);
    const reply = "Медленный ответ: каждая часть приходит с заметной паузой.";
    await until("reply", (x) => !x.agentBusy && x.messages.some((m) => m.role === "assistant" && m.id > 0 && m.content === reply));
    await call("history", chatId);
    assertOnce(await state(), [["user", "/slow"], ["assistant", reply]]);
  });

  test("with the WebSocket refused the store works over HTTP and the reply still arrives", async () => {
    await control("refuse", { on: true });
    chatId = await call("open", 3, "агент");
    const rest = await until("REST mode", (x) => x.restMode, 20_000);
    assert.equal(rest.connection, "rest");
    assert.equal(await call("sendREST", chatId, "через HTTP"), true);
    const s = await until("reply over HTTP", (x) => !x.agentBusy && x.messages.some((m) => m.role === "assistant" && m.content === replyTo("через HTTP")));
    assertOnce(s, [["user", "через HTTP"], ["assistant", replyTo("через HTTP")]]);
    assert.equal(s.connected, false);
  });
});

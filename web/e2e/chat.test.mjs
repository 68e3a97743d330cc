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

  test("stop ends a turn", async () => {
    await openChat(3);
    await call("send", chatId, "/slow");
    await until("streaming", (x) => x.streamingText !== "");
    assert.equal(await call("stop", chatId), true);
    const s = await until("stopped", (x) => !x.agentBusy && x.messages.some((m) => m.role === "interrupted" && m.id > 0));
    assert.equal(s.streamingText, "");
    assert.ok(!s.messages.some((m) => m.role === "assistant" && m.content.startsWith("Медленный ответ")));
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

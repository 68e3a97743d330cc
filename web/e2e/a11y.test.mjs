// Accessibility in Chromium against the real browser host and the development server: axe-core
// over every screen and state (the connect screen, the chat with its history, a live turn, a
// question, an error and REST mode, each side panel and top panel, every dialog and popover),
// in the dark and the light theme. Any serious or critical violation fails the walk, and all
// of them are printed.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { axe, browserTests, chooseAgent, connect, input, page, ready, send, sendButton, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({});





const control = (path, body) => fetch(`${server.url}/__control/${path}`, { method: "POST", body: JSON.stringify(body) });

// Runs axe on the page as it stands, adding what it finds under the screen's name.
const checker = (theme, found) => async (name) => {
  for (const v of await axe(page)) found.push(`[${theme}] ${name}: ${v}`);
};

// The connect screen, the chat with its history, every popover, the side panels and the
// dialogs.
async function screens(theme, check) {
  await page.getByPlaceholder("https://quillmere.example.com").waitFor(WAIT);
  await check("connect screen");
  await connect(page, server);
  await page.locator(".chat-header").waitFor(WAIT);
  await page.locator(".timeline .bubble-row").first().waitFor(WAIT);
  await check("chat with history");
  await shot(page, `a11y-chat-${theme}.png`);

  await page.locator(".agent-button").click();
  await page.getByRole("listbox", { name: "Агенты" }).waitFor(WAIT);
  await check("agent picker");
  await page.keyboard.press("Escape");
  await page.locator(".model-button").click();
  await page.getByRole("listbox", { name: "Выбор модели" }).waitFor(WAIT);
  await check("model picker");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: /^(Выкл|Стд|Глуб)$/ }).click();
  await page.getByRole("listbox", { name: "Глубина размышления" }).waitFor(WAIT);
  await check("thinking picker");
  await shot(page, `a11y-thinking-${theme}.png`);
  await page.keyboard.press("Escape");
  await ready();
  await page.getByRole("button", { name: "/ Команды" }).click();
  await page.getByRole("listbox", { name: "Команды агента" }).waitFor(WAIT);
  await check("command list");
  await page.getByRole("button", { name: "/ Команды" }).click();

  for (const name of ["Данные", "Избранное", "Задачи"]) {
    await page.locator(".header-actions").getByRole("button", { name: new RegExp(`^${name}`) }).click();
    const panel = page.getByRole("complementary", { name });
    await panel.locator(".ws-row, .fav, .todos, .panel-empty").first().waitFor(WAIT);
    await check(`side panel ${name}`);
    if (name === "Данные") {
      await shot(page, `a11y-data-${theme}.png`);
      await panel.getByRole("button", { name: "Удалить" }).first().click();
      await page.getByRole("dialog").waitFor(WAIT);
      await check("delete dialog");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached", ...WAIT });
    }
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached", ...WAIT });
  }

  await page.locator(".header-actions").getByRole("button", { name: "Новая тема" }).click();
  await page.getByRole("dialog", { name: "Начать новую тему?" }).waitFor(WAIT);
  await check("new-topic dialog");
  await page.keyboard.press("Escape");

  await page.setViewportSize({ width: 480, height: 360 });
  await page.getByRole("button", { name: "Действия ▾" }).click();
  await page.getByRole("menu", { name: "Действия" }).waitFor(WAIT);
  await check("actions menu (480×360)");
  await page.keyboard.press("Escape");
  await shot(page, `a11y-chat-480x360-${theme}.png`);
  await page.setViewportSize({ width: 1100, height: 720 });
}

// A live turn, a finished one with its reasoning, a tool block, a question, a failed turn and
// REST mode.
async function turns(theme, check) {
  await connect(page, server);
  await page.locator(".chat-header").waitFor(WAIT);
  await chooseAgent("Кодекс");
  await ready();
  await send("/slow");
  await page.locator(".timeline").getByText("Медленный").last().waitFor(WAIT);
  await check("live turn");
  await page.getByRole("button", { name: "Стоп", exact: true }).click();
  await sendButton().waitFor(WAIT);
  await ready();
  await send("Привет");
  const reply = page.locator(".timeline .bubble-row.is-agent", { has: page.locator(".bubble-actions") }).last();
  await reply.getByText("Привет").waitFor(WAIT);
  await sendButton().waitFor(WAIT);
  await check("finished turn");
  await reply.getByRole("button", { name: "Размышления" }).click();
  await page.getByRole("complementary", { name: "Размышления" }).waitFor(WAIT);
  await check("side panel Размышления");
  await page.keyboard.press("Escape");
  await ready();
  await send("/tools");
  await page.locator(".tool-head").last().waitFor(WAIT);
  await sendButton().waitFor(WAIT);
  await page.locator(".tool-head").last().click();
  await check("tool block");
  await ready();
  await send("/ask");
  await page.getByRole("group", { name: "Вопрос агента" }).waitFor(WAIT);
  await check("question card");
  // The first theme's walk left its own answer in the history: wait for this one's.
  const accepted = page.getByText("Принято: «Markdown». Продолжаю с этим вариантом.");
  const answered = await accepted.count();
  await page.getByRole("button", { name: "Markdown", exact: true }).click();
  await accepted.nth(answered).waitFor(WAIT);
  await sendButton().waitFor(WAIT);
  const failed = await page.locator(".bubble.is-failed").count();
  await ready();
  await send("/error");
  await page.locator(".bubble.is-failed").nth(failed).waitFor(WAIT);
  await sendButton().waitFor(WAIT);
  await check("failed turn");
  await shot(page, `a11y-turns-${theme}.png`);

  // REST mode: the chat socket refused to a store that never connected.
  assert.equal((await control("chat/refuse", { on: true })).status, 200);
  try {
    await chooseAgent("Орион");
    await page.locator(".chat-banner").first().waitFor(WAIT);
    await check("REST mode");
  } finally {
    assert.equal((await control("chat/refuse", { on: false })).status, 200);
  }
}

// Each top panel.
async function panels(theme, check) {
  await connect(page, server);
  await page.locator(".chat-header").waitFor(WAIT);
  for (const label of ["активность", "устройства", "настройки", "профиль", "обновление"]) {
    await page.locator("header.topbar").getByRole("button", { name: label }).click();
    await page.getByRole("complementary", { name: label }).locator("button, input, select, h2").first().waitFor(WAIT);
    await check(`top panel ${label}`);
    if (label === "профиль") await shot(page, `a11y-profile-${theme}.png`);
    await page.locator("header.topbar").getByRole("button", { name: label }).click();
  }
}

describe("accessibility", () => {
  for (const theme of ["dark", "light"]) {
    for (const [what, walk] of [
      ["the connect screen, the chat, popovers, side panels and dialogs", screens],
      ["a live turn, a question, an error and REST mode", turns],
      ["the top panels", panels],
    ]) {
      test(`no serious or critical axe violation: ${what} (${theme})`, async () => {
        const found = [];
        await page.emulateMedia({ colorScheme: theme });
        try {
          await walk(theme, checker(theme, found));
        } finally {
          if (found.length > 0) console.log(found.join("\n"));
        }
        assert.deepEqual(found, []);
      });
    }
  }
});

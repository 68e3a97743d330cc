// The chat from the keyboard alone, in Chromium against the real browser host and the
// development server: where focus goes after a send and a reply, the history scrolled from the
// input, one Tab stop per message's actions, and the popovers of the composer.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { browserTests, chooseAgent, connect, input, page, ready, sendButton, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
});

const stop = () => page.getByRole("button", { name: "Стоп", exact: true });
const userBubbles = (text) => page.locator(".timeline .bubble-row:not(.is-agent)", { hasText: text });

const focused = () =>
  page.evaluate(() => {
    const a = document.activeElement;
    return !a || a === document.body ? "body" : (a.getAttribute("aria-label") ?? a.textContent?.trim() ?? a.tagName);
  });



describe("keyboard", () => {
  test("after a send and its reply the focus is back in the input, ready for the next message", async () => {
    await chooseAgent("Орион");
    await ready();
    await input().focus();
    await page.keyboard.type("первый вопрос");
    await page.keyboard.press("Enter");
    await stop().waitFor(WAIT); // the agent works
    await page.locator(".timeline .bubble-row.is-agent .bubble-actions").last().getByRole("button", { name: "Копировать" }).waitFor(WAIT);
    await input().and(page.locator(":enabled")).waitFor(WAIT);
    assert.equal(await focused(), "Сообщение");
    await page.keyboard.type("второй");
    assert.equal(await input().inputValue(), "второй");
  });

  test("while the agent works the input takes the next message; sending it waits for the turn's end", async () => {
    await chooseAgent("Орион");
    await ready();
    await input().focus();
    await page.keyboard.type("/silent"); // the agent goes quiet until it is stopped
    await page.keyboard.press("Escape"); // the command list
    await page.keyboard.press("Enter");
    await stop().waitFor(WAIT);
    assert.equal(await focused(), "Сообщение");
    assert.equal(await input().isEditable(), true);
    await page.keyboard.type("следующий вопрос");
    assert.equal(await input().inputValue(), "следующий вопрос");
    await page.keyboard.press("Enter"); // waits: the turn still runs
    assert.equal(await input().inputValue(), "следующий вопрос");
    assert.equal(await sendButton().count(), 0, "the stop button stands where the send button was");
    // The typed text is the agent's draft meanwhile, as any typed text is.
    await page.waitForFunction(() => Object.keys(localStorage).some((k) => k.includes("quillmere_chat_draft_") && localStorage.getItem(k).includes("следующий вопрос")), null, WAIT);
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      for (const [w, h] of [[1100, 720], [480, 360]]) {
        await page.setViewportSize({ width: w, height: h });
        await shot(page, `working-${colorScheme}-${w}x${h}.png`);
      }
    }
    await page.setViewportSize({ width: 1100, height: 720 });
    // Стоп from the keyboard: one Tab away (the composer's other buttons wait too).
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "Стоп");
    await page.keyboard.press("Enter");
    await page.locator(".timeline .divider", { hasText: "Прервано" }).last().waitFor(WAIT);
    await sendButton().and(page.locator(":enabled")).waitFor(WAIT);
    assert.equal(await focused(), "Сообщение", "the focus is back in the input once the stop button is gone");
    assert.equal(await userBubbles("следующий вопрос").count(), 0);
    await page.keyboard.press("Enter");
    await userBubbles("следующий вопрос").waitFor(WAIT);
    assert.equal(await input().inputValue(), "");
  });

  test("the focused history scrolls with the arrows, Home and End, and says so in its tooltip", async () => {
    await chooseAgent("Мира");
    const timeline = page.getByRole("region", { name: "История сообщений" });
    await timeline.locator(".bubble-row").nth(10).waitFor(WAIT);
    const distance = () => timeline.evaluate((t) => t.scrollHeight - t.scrollTop - t.clientHeight);
    await page.waitForFunction(() => {
      const t = document.querySelector(".timeline");
      return t.scrollHeight - t.scrollTop - t.clientHeight < 2;
    }, null, WAIT);
    const title = await timeline.getAttribute("title");
    for (const k of ["вверх и вниз", "PageUp", "PageDown", "Home", "End", "Ctrl+L"]) assert.ok(title.includes(k), `${k} in ${title}`);
    await timeline.focus();
    const top = () => timeline.evaluate((t) => t.scrollTop);
    const bottom = await top();
    await page.keyboard.press("ArrowUp");
    assert.equal(await top(), bottom - 40);
    await page.keyboard.press("ArrowUp");
    assert.equal(await top(), bottom - 80);
    await page.keyboard.press("ArrowDown");
    assert.equal(await top(), bottom - 40);
    await page.keyboard.press("PageUp");
    assert.ok((await top()) < bottom - 40 - 200);
    await page.getByRole("button", { name: "↓ Новые сообщения" }).waitFor(WAIT);
    await page.keyboard.press("End");
    assert.ok((await distance()) < 2);
    await page.getByRole("button", { name: "↓ Новые сообщения" }).waitFor({ state: "detached", ...WAIT });
    // Home reaches the top, which asks for the older history.
    const loaded = await timeline.locator(".bubble-row").count();
    await page.keyboard.press("Home");
    await page.waitForFunction((n) => document.querySelectorAll(".timeline .bubble-row").length > n, loaded, WAIT);
    assert.equal(await focused(), "История сообщений");
  });

  test("Ctrl+L puts the focus in the input from a side panel, the history and the top bar; the command list names it", async () => {
    await chooseAgent("Орион");
    await ready();
    await page.getByRole("button", { name: "Избранное", exact: true }).first().click();
    const close = page.getByRole("button", { name: "Закрыть (Esc)" });
    await close.focus();
    await page.keyboard.press("Control+L");
    assert.equal(await focused(), "Сообщение");
    await page.getByRole("region", { name: "История сообщений" }).focus();
    await page.keyboard.press("Control+L");
    assert.equal(await focused(), "Сообщение");
    await page.getByRole("button", { name: "выйти" }).focus();
    await page.keyboard.press("Control+L");
    assert.equal(await focused(), "Сообщение");
    assert.equal(await input().getAttribute("aria-keyshortcuts"), "Control+L");
    // A modal dialog keeps the focus to itself.
    await page.getByRole("button", { name: "Новая тема" }).first().click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor(WAIT);
    await page.keyboard.press("Control+L");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
    // Where the user finds it: the command list's footer.
    await close.click();
    await close.waitFor({ state: "detached", ...WAIT });
    await page.keyboard.press("Control+L");
    await page.keyboard.type("/");
    const footer = page.locator(".commands-footer");
    await footer.waitFor(WAIT);
    assert.match(await footer.innerText(), /Ctrl\+L — к полю ввода/);
    for (const [w, h] of [[1100, 720], [480, 360]]) {
      await page.setViewportSize({ width: w, height: h });
      await shot(page, `commands-footer-${w}x${h}.png`);
    }
  });

  test("the agent's question takes the focus from an empty input and gives it back once answered", async () => {
    await chooseAgent("Орион");
    await ready();
    await input().focus();
    await page.keyboard.type("/ask");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Enter");
    const question = page.getByRole("group", { name: "Вопрос агента" });
    await question.waitFor(WAIT);
    await page.waitForFunction(() => document.activeElement?.textContent === "PDF", null, WAIT);
    await page.keyboard.press("Enter");
    await question.waitFor({ state: "detached", ...WAIT });
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Сообщение", null, WAIT);
    await page.locator(".timeline").getByText("Принято: «PDF»").waitFor(WAIT);
    assert.equal(await focused(), "Сообщение");
  });

  test("the history scrolls from the input with PageUp and PageDown and takes focus itself", async () => {
    await chooseAgent("Мира");
    const timeline = page.getByRole("region", { name: "История сообщений" });
    await timeline.locator(".bubble-row").nth(10).waitFor(WAIT);
    await page.waitForFunction(() => {
      const t = document.querySelector(".timeline");
      return t.scrollHeight - t.scrollTop - t.clientHeight < 2;
    }, null, WAIT);
    const top = () => timeline.evaluate((t) => t.scrollTop);
    const bottom = await top();
    await input().focus();
    await page.keyboard.press("PageUp");
    const up = await top();
    assert.ok(up < bottom, `PageUp went from ${bottom} to ${up}`);
    await page.keyboard.press("PageDown");
    assert.ok((await top()) > up);
    assert.equal(await focused(), "Сообщение");
    // The timeline is a Tab stop of its own, named.
    assert.equal(await timeline.getAttribute("tabindex"), "0");
  });

  test("each message's actions are one Tab stop; arrows move inside them", async () => {
    await chooseAgent("Мира");
    const actions = page.locator(".timeline .bubble-row.is-agent [role=toolbar]");
    await actions.nth(3).waitFor(WAIT);
    const stops = await page.evaluate(() =>
      [...document.querySelectorAll(".timeline [role=toolbar]")].map((t) => t.querySelectorAll('button:not(:disabled):not([tabindex="-1"])').length),
    );
    assert.ok(stops.length > 3);
    assert.deepEqual([...new Set(stops)], [1], "one Tab stop per message");
    const bar = actions.last();
    await bar.getByRole("button", { name: "Копировать" }).focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(), "Хороший ответ");
    await page.keyboard.press("End");
    const last = await focused();
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(), "Копировать", `from ${last} the arrow wraps to the first`);
    // Tab leaves the row, Shift+Tab comes back to the button last used.
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Tab");
    assert.notEqual(await bar.evaluate((b) => b.contains(document.activeElement)), true);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), last);
  });

  test("the thinking-level picker: arrows, Enter, Escape back to its button, a click outside", async () => {
    await chooseAgent("Орион");
    await ready();
    const button = page.getByRole("button", { name: /^(Выкл|Стд|Глуб)$/ });
    const list = page.getByRole("listbox", { name: "Глубина размышления" });
    await button.focus();
    await page.keyboard.press("Enter");
    await list.waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-selected")), "true");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), /^Глубокий/);
    await page.keyboard.press("Enter");
    await list.waitFor({ state: "detached", ...WAIT });
    assert.equal(await button.innerText(), "Глуб");
    assert.equal(await focused(), "Глуб");
    await page.keyboard.press("Enter");
    await list.waitFor(WAIT);
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached", ...WAIT });
    assert.equal(await focused(), "Глуб");
    await button.click();
    await list.waitFor(WAIT);
    await page.locator(".timeline").click({ position: { x: 5, y: 5 } });
    await list.waitFor({ state: "detached", ...WAIT });
  });

  test("the command list from its button: arrows move the selection, Escape closes it", async () => {
    await chooseAgent("Орион");
    await ready();
    const button = page.getByRole("button", { name: "/ Команды" });
    const list = page.getByRole("listbox", { name: "Команды агента" });
    await button.focus();
    await page.keyboard.press("Enter");
    await list.waitFor(WAIT);
    const selected = () => list.locator('[aria-selected="true"]').innerText();
    const first = await selected();
    await page.keyboard.press("ArrowDown");
    const second = await selected();
    assert.notEqual(second, first);
    await page.keyboard.press("ArrowUp");
    assert.equal(await selected(), first);
    await page.keyboard.press("ArrowUp"); // wraps to the last
    assert.equal(await selected(), await list.getByRole("option").last().innerText());
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached", ...WAIT });
    assert.equal(await focused(), "/ Команды");
    // From the input the list names its selected option as the input's active descendant.
    await input().focus();
    await page.keyboard.type("/");
    await list.waitFor(WAIT);
    await page.keyboard.press("ArrowDown");
    const active = await input().getAttribute("aria-activedescendant");
    assert.equal(await page.locator(`[id="${active}"]`).getAttribute("aria-selected"), "true");
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached", ...WAIT });
  });
});

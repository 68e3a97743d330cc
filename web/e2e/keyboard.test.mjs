// The chat from the keyboard alone, in Chromium against the real browser host and the
// development server: where focus goes after a send and a reply, the history scrolled from the
// input, one Tab stop per message's actions, and the popovers of the composer.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { browserTests, chooseAgent, connect, input, page, ready, sendButton, server } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
});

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
    await input().and(page.locator(":disabled")).waitFor(WAIT); // the agent works
    await page.locator(".timeline .bubble-row.is-agent .bubble-actions").last().getByRole("button", { name: "Копировать" }).waitFor(WAIT);
    await input().and(page.locator(":enabled")).waitFor(WAIT);
    assert.equal(await focused(), "Сообщение");
    await page.keyboard.type("второй");
    assert.equal(await input().inputValue(), "второй");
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

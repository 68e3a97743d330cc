// What a screen reader is told, in Chromium against the real browser host and the development
// server: the agent's finished reply once per turn (never the streamed deltas), each notice
// once (no live region inside another), and the notices still found by their roles.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserTests, chooseAgent, connect, input, page, ready, send, sendButton, server } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
const SLOW = "Медленный ответ: каждая часть приходит с заметной паузой.";
const WHOLE = "Ответ одним сообщением, без потока.";

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
});

// Live regions that sit inside another one: each would be said twice.
const nested = () =>
  page.evaluate(() => {
    const live = '[aria-live]:not([aria-live="off"]), [role=alert], [role=status], [role=log]';
    return [...document.querySelectorAll(live)].filter((e) => e.parentElement?.closest(live)).map((e) => e.outerHTML.slice(0, 120));
  });

// Records the text of the reply region after every change, and the streamed reply's texts.
const listen = () =>
  page.evaluate(() => {
    const region = document.querySelector(".turn-said");
    window.__said = [];
    window.__streamed = new Set();
    new MutationObserver(() => window.__said.push(region.textContent)).observe(region, { subtree: true, childList: true, characterData: true });
    new MutationObserver(() => {
      const s = document.querySelector(".live-turn .streaming .md");
      if (s) window.__streamed.add(s.textContent);
    }).observe(document.querySelector(".timeline"), { subtree: true, childList: true, characterData: true });
  });

const turnEnded = async () => {
  await input().fill("x");
  await sendButton().and(page.locator(":enabled")).waitFor(WAIT);
  await input().fill("");
};

describe("live regions", () => {
  test("the finished reply is said once per turn, not per streamed delta; the same reply again is said again", async () => {
    await chooseAgent("Орион");
    await ready();
    const region = page.locator(".turn-said");
    assert.equal(await region.getAttribute("aria-live"), "polite");
    assert.equal(await region.count(), 1);
    assert.equal(await region.innerText(), "", "the history already there is not said");
    await listen();
    await send("/slow");
    await page.locator(".timeline .bubble-row.is-agent", { hasText: SLOW }).waitFor(WAIT);
    await turnEnded();
    const streamed = await page.evaluate(() => window.__streamed.size);
    assert.ok(streamed > 1, `the reply streamed in ${streamed} parts`);
    assert.deepEqual(await page.evaluate(() => window.__said), [SLOW]);
    // A reply that comes whole, twice: the same words are said each time.
    for (const n of [1, 2]) {
      await send("/message");
      await page.locator(".timeline .bubble-row.is-agent", { hasText: WHOLE }).nth(n - 1).waitFor(WAIT);
      await turnEnded();
    }
    assert.deepEqual(await page.evaluate(() => window.__said), [SLOW, WHOLE, WHOLE]);
    assert.deepEqual(await nested(), []);
  });

  test("the agent's question is said; a notice is said once and found by its role", async () => {
    await chooseAgent("Орион");
    await ready();
    await listen();
    await send("/ask");
    await page.getByRole("group", { name: "Вопрос агента" }).waitFor(WAIT);
    await page.waitForFunction(() => window.__said.length > 0, null, WAIT);
    assert.deepEqual(await page.evaluate(() => window.__said), ["Какой формат отчёта выбрать?"]);
    // An error notice over the live turn's regions and the question.
    const dir = mkdtempSync(join(tmpdir(), "dz-live-"));
    try {
      const big = join(dir, "big.bin");
      writeFileSync(big, "");
      truncateSync(big, 51 * 1024 * 1024);
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "Файл", exact: true }).click();
      await (await chooser).setFiles(big);
      const alert = page.getByRole("alert").filter({ hasText: "Файл «big.bin» слишком большой (макс. 50 МБ)" });
      await alert.waitFor(WAIT);
      assert.equal(await alert.evaluate((e) => e.classList.contains("notice")), true);
      assert.deepEqual(await nested(), []);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

// The chat at its edges, against the real browser host and the development server: a history
// of 2,000 messages opened at its newest and scrolled back to its oldest, and a streamed reply
// whose element stays as the server stores it and its code is highlighted.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserTests, chooseAgent, connect, page, ready, send, sendButton, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
const HISTORY = 2000;

const seedFile = join(mkdtempSync(join(tmpdir(), "dz-e2e-history-")), "seed.json");
writeFileSync(
  seedFile,
  JSON.stringify({
    users: [{ id: 1, username: "admin", is_admin: true }, { id: 2, username: "demo" }],
    providers: [{ id: 1, name: "p", display_name: "Провайдер" }],
    models: [{ id: 1, name: "m", display_name: "Модель", provider_id: 1, context_window: 128000 }],
    agents: [
      { id: 1, owner: "demo", name: "Длинная", soul_name: "Длинная", model_ids: [1], default_model_id: 1, generate_history: HISTORY },
      { id: 2, owner: "demo", name: "Пустая", soul_name: "Пустая", model_ids: [1], default_model_id: 1 },
    ],
  }),
);

browserTests({
  devservers: [["--seed", seedFile]],
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
});

// Whether the element shows in the timeline's visible box.
async function inView(locator) {
  const box = await locator.boundingBox();
  const view = await page.locator(".timeline").boundingBox();
  return !!box && !!view && box.y < view.y + view.height && box.y + box.height > view.y;
}

describe("the chat at its edges", () => {
  test("a history of 2,000 messages opens at its newest and scrolls back to its oldest", async () => {
    await chooseAgent("Пустая");
    await chooseAgent("Длинная");
    const newest = page.locator(".timeline .bubble-row", { hasText: `Ответ ${HISTORY}:` });
    await newest.waitFor(WAIT);
    await page.waitForFunction(() => !document.querySelector(".timeline-chunk:not(.is-drawn)"), null, WAIT);
    assert.ok(await inView(newest), "the newest message is in view");
    const region = page.getByRole("region", { name: "История сообщений" });
    assert.equal(await region.getAttribute("tabindex"), "0");
    await shot(page, "chat-long-history.png");

    // Older pages as the user scrolls to the top, until the first message is in.
    await page.waitForFunction(
      () => {
        const first = document.querySelector(".timeline .bubble-row");
        if (first?.textContent?.includes("Сообщение 1:")) return true;
        document.querySelector(".timeline").scrollTop = 0;
        return false;
      },
      null,
      { timeout: 60_000, polling: 150 },
    );
    assert.equal(await page.locator(".timeline .bubble-row").count(), HISTORY);
    const oldest = page.locator(".timeline .bubble-row").first();
    await page.locator(".timeline").evaluate((el) => (el.scrollTop = 0));
    await page.waitForFunction(() => document.querySelector(".timeline").scrollTop === 0, null, WAIT);
    assert.ok(await inView(oldest), "the oldest message is in view at the top");
    assert.match(await oldest.innerText(), /Сообщение 1: помоги/);
    await shot(page, "chat-long-history-oldest.png");

    // And back to the newest (the runs of messages skipped out of view take their real size as
    // they come into it, and the view follows the bottom until it stands there).
    await page.getByRole("button", { name: "↓ Новые сообщения" }).click();
    await page.waitForFunction(
      (text) => {
        const t = document.querySelector(".timeline");
        const last = [...t.querySelectorAll(".bubble-row")].at(-1);
        const box = last.getBoundingClientRect();
        const view = t.getBoundingClientRect();
        return last.textContent.includes(text) && t.scrollHeight - t.scrollTop - t.clientHeight <= 2 && box.top < view.bottom && box.bottom > view.top;
      },
      `Ответ ${HISTORY}:`,
      WAIT,
    );
    assert.ok(await inView(newest), "the newest message is in view again");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "chat-long-history-small.png");
  });

  test("a streamed reply keeps its element when the server stores it; its code is highlighted after", async () => {
    await chooseAgent("Пустая");
    await ready();
    // Every reply element the timeline draws, with the message id it first had.
    await page.evaluate(() => {
      window.__replies = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".timeline-chunk .bubble-row.is-agent")) {
          if (!window.__replies.some((r) => r.el === el)) window.__replies.push({ el, first: el.dataset.messageId });
        }
      }).observe(document.querySelector(".timeline-content"), { childList: true, subtree: true });
    });
    await send("Покажи код\n```js\nconst answer = 42;\n```\nконец");
    const reply = page.locator(".timeline-chunk .bubble-row.is-agent").last();
    await reply.getByText("конец").waitFor(WAIT);
    await sendButton().waitFor(WAIT); // the turn is over
    await page.waitForFunction(() => Number(document.querySelector(".timeline-chunk .bubble-row.is-agent:last-of-type")?.dataset.messageId) > 0, null, WAIT);
    const seen = await page.evaluate(() => window.__replies.map((r) => ({ connected: r.el.isConnected, first: r.first, now: r.el.dataset.messageId })));
    assert.equal(seen.length, 1, `one reply element: ${JSON.stringify(seen)}`);
    assert.ok(Number(seen[0].first) < 0 && Number(seen[0].now) > 0 && seen[0].connected, JSON.stringify(seen));
    await reply.locator("code .hljs-keyword").first().waitFor(WAIT);
    await shot(page, "chat-stream-end.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "chat-stream-end-small.png");
  });
});

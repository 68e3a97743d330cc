// The chat's layout in Chromium against the real browser host and the development server:
// notifications against the composer, and the conversation's height in the smallest window.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserTests, connect, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
});

const input = () => page.getByRole("textbox", { name: "Сообщение" });
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

async function chooseAgent(label) {
  await page.locator(".agent-button").click();
  await page.getByRole("option", { name: label }).click();
  await page.locator(".agent-button", { hasText: label }).waitFor(WAIT);
}

describe("layout", () => {
  for (const [width, height] of [
    [1100, 720],
    [480, 360],
  ]) {
    test(`at ${width}×${height} a notification covers neither the composer nor the top bar's buttons`, async () => {
      await page.setViewportSize({ width, height });
      await chooseAgent("Кодекс");
      const dir = mkdtempSync(join(tmpdir(), "dz-layout-"));
      try {
        // Three notices at once, the most the list shows.
        const names = ["a.bin", "b.bin", "c.bin"];
        for (const n of names) {
          writeFileSync(join(dir, n), "");
          truncateSync(join(dir, n), 51 * 1024 * 1024);
        }
        await input().fill("x");
        await page.getByRole("button", { name: "Отправить", exact: true }).and(page.locator(":enabled")).waitFor(WAIT);
        const chooser = page.waitForEvent("filechooser");
        await page.getByRole("button", { name: "Файл", exact: true }).click();
        await (await chooser).setFiles(names.map((n) => join(dir, n)));
        const notices = page.locator(".notice");
        await notices.nth(2).waitFor(WAIT);
        const list = await page.locator(".notices").boundingBox();
        const composer = await page.locator(".composer").boundingBox();
        const send = await page.getByRole("button", { name: "Отправить", exact: true }).boundingBox();
        assert.ok(!overlap(list, composer), `notices ${JSON.stringify(list)} over the composer ${JSON.stringify(composer)}`);
        assert.ok(!overlap(list, send));
        for (const b of await page.locator("header.topbar button, header.topbar input").all()) {
          const box = await b.boundingBox();
          if (box) assert.ok(!overlap(list, box), `notices over a top-bar control ${JSON.stringify(box)}`);
        }
        await shot(page, `notices-${width}x${height}.png`);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    });
  }

  test("at 480×360 the conversation keeps 150 px with an error and in REST mode; full screen takes the window", async () => {
    await page.setViewportSize({ width: 480, height: 360 });
    await chooseAgent("Орион");
    const timeline = page.getByRole("region", { name: "История сообщений" });
    const height = () => timeline.evaluate((t) => t.clientHeight);
    await input().fill("x");
    await page.getByRole("button", { name: "Отправить", exact: true }).and(page.locator(":enabled")).waitFor(WAIT);
    await input().fill("");
    const heights = { plain: await height() };
    await shot(page, "layout-480x360.png");
    // An error of the agent's that stays until the next turn.
    const frame = await fetch(`${server.url}/__control/chat/frame`, {
      method: "POST",
      body: JSON.stringify({ agent_id: 2, frame: { event: "error", text: "Модель вернула ошибку: превышен лимит запросов к провайдеру, попробуйте позже" } }),
    });
    assert.equal(frame.status, 200);
    await page.locator(".chat-alert").waitFor(WAIT);
    heights.error = await height();
    await shot(page, "layout-480x360-error.png");

    const control = (on) => fetch(`${server.url}/__control/chat/refuse`, { method: "POST", body: JSON.stringify({ on }) });
    assert.equal((await control(true)).status, 200);
    try {
      await chooseAgent("Кодекс"); // a store that never connects goes to REST mode soonest
      const banner = page.locator(".chat-banner");
      await banner.waitFor(WAIT);
      heights.rest = await height();
      // Folded to one line; focused, it unfolds.
      const folded = await banner.evaluate((b) => b.getBoundingClientRect().height);
      await banner.focus();
      assert.ok((await banner.evaluate((b) => b.getBoundingClientRect().height)) > folded * 1.5);
      await shot(page, "layout-480x360-rest.png");
    } finally {
      assert.equal((await control(false)).status, 200);
    }
    console.log("conversation heights at 480×360:", JSON.stringify(heights));
    for (const [state, h] of Object.entries(heights)) assert.ok(h >= 150, `${state}: the conversation has ${h} px`);

    await page.getByRole("button", { name: "Действия ▾" }).click();
    await page.getByRole("menuitem", { name: "Задачи" }).click();
    const panel = page.getByRole("complementary", { name: "Задачи" });
    await panel.waitFor(WAIT);
    await panel.getByRole("button", { name: "Полный экран" }).click();
    const box = await panel.boundingBox();
    assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 480, 360]);
    await shot(page, "layout-480x360-full.png");
    await panel.getByRole("button", { name: "Вернуть прежний размер" }).click();
    assert.ok((await panel.boundingBox()).y > 0);
  });
});

// The chat view against the real browser host and the development server: streaming, tool
// blocks, questions, stop, attachments, drafts per agent, older history, favourites and the
// smallest window.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync, truncateSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { browserTests, chooseAgent, connect, input, page, ready, send, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  permissions: ["clipboard-read", "clipboard-write"],
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT).catch(async (err) => {
      console.log("PAGE:", await page.locator("body").innerText());
      throw err;
    });
  },
});

// The last finished reply (a streaming one has no action row yet).
const lastReply = () => page.locator(".timeline .bubble-row.is-agent", { has: page.locator(".bubble-actions") }).last();




describe("chat view", () => {
  test("a sent message gets a streamed reply with a code block and its copy button", async () => {
    await chooseAgent("Орион");
    await ready();
    await send("Покажи код\n```python\nprint('привет')\n```\nконец");
    await lastReply().getByText("конец").waitFor(WAIT);
    const reply = lastReply().locator(".md-code");
    assert.equal(await input().inputValue(), "");
    assert.equal(await reply.locator(".md-code-lang").innerText(), "python");
    // The finished reply is highlighted (once the page is idle: it is drawn first as plain code).
    await reply.locator("code .hljs-built_in").first().waitFor(WAIT);
    await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT); // the turn is over
    await reply.getByRole("button", { name: "Копировать" }).click();
    await reply.getByRole("button", { name: "✓" }).waitFor(WAIT);
    await shot(page, "chat-reply.png");

    // Its reasoning opens in the side panel, its button pressed while the panel shows it; typing
    // meanwhile changes nothing of that.
    const reasoning = lastReply().getByRole("button", { name: "Размышления" });
    await reasoning.click();
    await page.getByRole("complementary").getByText("Пользователь ждёт ответа").waitFor(WAIT);
    await input().fill("набираю");
    assert.equal(await reasoning.getAttribute("aria-pressed"), "true");
    await reasoning.click();
    await page.getByRole("complementary").waitFor({ ...WAIT, state: "detached" });
    assert.equal(await reasoning.getAttribute("aria-pressed"), "false");
  });

  test("tool calls become a block with its total; a question is answered with its button", async () => {
    await chooseAgent("Орион");
    await ready();
    await send("/tools");
    const head = page.locator(".tool-head").last();
    await head.waitFor(WAIT);
    await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT); // the turn is over
    const [, entries] = (await head.innerText()).match(/\((\d+)\) · [\d.]+(?:ms|s|m)/) ?? [];
    assert.ok(entries, await head.innerText());
    await head.click();
    assert.equal(await page.locator(".tool-block").last().locator(".tool-row").count(), Number(entries));
    await shot(page, "chat-tools.png");

    await send("/ask");
    await page.getByRole("group", { name: "Вопрос агента" }).getByText("Какой формат отчёта выбрать?").waitFor(WAIT);
    await page.getByRole("button", { name: "Markdown", exact: true }).click();
    // In the history (the live region for screen readers says it too).
    await page.locator(".timeline").getByText("Принято: «Markdown». Продолжаю с этим вариантом.").waitFor(WAIT);
    assert.equal(await page.getByRole("group", { name: "Вопрос агента" }).count(), 0);
  });

  test("a slow turn is stopped with Стоп", async () => {
    await chooseAgent("Кодекс");
    await ready();
    await send("/slow");
    await page.locator(".timeline").getByText("Медленный").last().waitFor(WAIT);
    await page.getByRole("button", { name: "Стоп", exact: true }).click();
    await page.locator(".divider", { hasText: "Прервано" }).last().waitFor(WAIT);
    await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT);
    // What was streamed stays, as a reply before the divider.
    await lastReply().getByText("Медленный").waitFor(WAIT);
    await shot(page, "chat-stopped.png");
  });

  test("a file is attached and sent; one over 50 MiB is refused", async () => {
    await chooseAgent("Кодекс");
    await ready();
    const dir = mkdtempSync(join(tmpdir(), "dz-attach-"));
    writeFileSync(join(dir, "notes.txt"), "заметки");
    writeFileSync(join(dir, "huge.bin"), "");
    truncateSync(join(dir, "huge.bin"), 51 * 1024 * 1024); // sparse: 51 MiB on paper
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: "Файл", exact: true }).click();
    await (await chooser).setFiles([join(dir, "notes.txt"), join(dir, "huge.bin")]);
    await page.getByText("Файл «huge.bin» слишком большой (макс. 50 МБ)").waitFor(WAIT);
    await page.getByRole("button", { name: "Убрать вложение notes.txt" }).waitFor(WAIT);
    await shot(page, "chat-attachment.png");
    await send("вот файл");
    const chip = page.locator(".timeline .file-chip", { hasText: "notes.txt" }).last();
    await chip.waitFor(WAIT);
    assert.match((await chip.getAttribute("title")) ?? "", /^Открыть в «Данных»: /);
    assert.equal(await page.getByRole("button", { name: "Убрать вложение notes.txt" }).count(), 0);
    rmSync(dir, { recursive: true, force: true });
  });

  test("switching agents keeps each draft; older history loads without the view jumping", async () => {
    await chooseAgent("Мира");
    await input().fill("черновик для Миры");
    await chooseAgent("Орион");
    assert.equal(await input().inputValue(), "");
    await chooseAgent("Мира");
    assert.equal(await input().inputValue(), "черновик для Миры");

    const timeline = page.locator(".timeline");
    await page.locator(".timeline .bubble-row").nth(10).waitFor(WAIT);
    const count = () => page.locator(".timeline .bubble-row, .timeline .tool-block").count();
    const before = await count();
    const anchorId = await page.locator(".timeline .bubble-row").first().getAttribute("data-message-id");
    // Where that message stands each time the list's children change (the older page going in
    // included), read as the change is made.
    await page.evaluate((id) => {
      const anchor = document.querySelector(`.timeline [data-message-id="${id}"]`);
      window.__anchorTops = [];
      new MutationObserver(() => window.__anchorTops.push(anchor.getBoundingClientRect().top)).observe(document.querySelector(".timeline-content"), { childList: true });
    }, anchorId);
    // Scrolled to the top, as a user does again when a scroll lands while the view is still
    // settling its own scroll position (such a scroll is not taken as the user's).
    await page.waitForFunction(
      (n) => {
        if (document.querySelectorAll(".timeline .bubble-row, .timeline .tool-block").length > n) return true;
        document.querySelector(".timeline").scrollTop = 0;
        return false;
      },
      before,
      { ...WAIT, polling: 500 },
    );
    // The message that was on top before is still in view: the page went in above it.
    const same = page.locator(`.timeline [data-message-id="${anchorId}"]`);
    const box = await same.boundingBox();
    const view = await timeline.boundingBox();
    assert.ok(box && view && box.y >= view.y - box.height && box.y <= view.y + view.height, "older page kept the view in place");
    assert.ok((await count()) > before);
    // Once the new messages have been drawn in full and left to the browser to skip while out of
    // view, that message has not moved.
    await page.waitForFunction(() => !document.querySelector(".timeline-chunk:not(.is-drawn)"), null, WAIT);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const top = await same.evaluate((el) => el.getBoundingClientRect().top);
    const atInsert = await page.evaluate(() => window.__anchorTops.at(-1));
    assert.ok(Math.abs(top - atInsert) <= 1, `the message moved from ${atInsert} to ${top}`);
    await shot(page, "chat-history.png");
  });

  test("the favourites panel lists the agent's favourites and closes with Escape", async () => {
    await chooseAgent("Мира");
    await page.locator(".header-actions").getByRole("button", { name: "Избранное" }).click();
    const panel = page.getByRole("complementary", { name: "Избранное" });
    await panel.locator(".fav").first().waitFor(WAIT);
    assert.match(await panel.innerText(), /Всего избранных: \d+/);
    await shot(page, "chat-favorites.png");
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached", ...WAIT });
  });

  test("marks of an older page show with it and stay after the next turn", async () => {
    const filler = Array.from({ length: 60 }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: `заполнение ${i}` }));
    const added = await fetch(`${server.url}/__control/chat/messages`, {
      method: "POST",
      body: JSON.stringify({ agent_id: 3, messages: [{ role: "user", content: "старый вопрос" }, { role: "assistant", content: "Отмеченный старый ответ", reaction: "like", favorite: true }, ...filler] }),
    });
    assert.equal(added.status, 200);
    const marked = (await added.json()).ids[1];
    await chooseAgent("Кодекс");
    await ready();
    await page.waitForFunction(
      (id) => {
        if (document.querySelector(`.timeline [data-message-id="${id}"]`)) return true;
        document.querySelector(".timeline").scrollTop = 0;
        return false;
      },
      marked,
      { ...WAIT, polling: 500 },
    );
    const bubble = page.locator(`.timeline [data-message-id="${marked}"]`);
    const shown = async () => [await bubble.getByRole("button", { name: "Хороший ответ" }).getAttribute("aria-pressed"), (await bubble.getByRole("button", { name: /избранно/ }).textContent()).trim()];
    assert.deepEqual(await shown(), ["true", "★ Убрать из избранного"]);
    await shot(page, "chat-older-marks.png");
    await send("ещё один ход");
    await lastReply().getByText("ещё один ход").waitFor(WAIT);
    await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT);
    assert.deepEqual(await shown(), ["true", "★ Убрать из избранного"]);
    const favs = await (await fetch(`${server.url}/api/v1/agents/3/favorites?limit=50`, { headers: { Authorization: `Bearer ${server.demo}` } })).json();
    assert.ok(JSON.stringify(favs).includes("Отмеченный старый ответ"), "the server still holds the favourite");
  });

  test("a message lost with its socket is shown undelivered and sent again from its bubble", async () => {
    await chooseAgent("Орион");
    await ready();
    const lose = await fetch(`${server.url}/__control/chat/lose`, { method: "POST", body: JSON.stringify({ agent_id: 2, count: 1 }) });
    assert.equal(lose.status, 200);
    await send("это сообщение потеряется");
    const mine = page.locator(".timeline .bubble-row", { hasText: "это сообщение потеряется" }).last();
    await mine.getByText("Не доставлено — отправьте ещё раз.").waitFor(WAIT);
    await shot(page, "chat-undelivered.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await mine.scrollIntoViewIfNeeded();
    await shot(page, "chat-undelivered-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await ready();
    await mine.getByRole("button", { name: "Переотправить" }).click();
    assert.equal(await input().inputValue(), "это сообщение потеряется");
    await input().press("Enter");
    await lastReply().getByText("это сообщение потеряется").waitFor(WAIT);
    await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT);
    const copies = page.locator(".timeline .bubble-row:not(.is-agent)", { hasText: "это сообщение потеряется" });
    assert.equal(await copies.count(), 1, "the undelivered copy gave way to the one sent again");
    assert.equal(await page.getByText("Не доставлено — отправьте ещё раз.").count(), 0);
  });

  test("the new-topic dialog is modal: focus stays inside, Escape cancels and gives focus back", async () => {
    await chooseAgent("Орион");
    const button = page.locator(".header-actions").getByRole("button", { name: "Новая тема" });
    await button.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Начать новую тему?" });
    await dialog.waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Отмена");
    // Tab after Tab, and after a click on its text: nothing behind the dialog takes the focus.
    const behind = () => page.evaluate(() => !!document.activeElement && document.activeElement !== document.body && !document.activeElement.closest("dialog"));
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      assert.equal(await behind(), false, "focus went behind the dialog");
    }
    await shot(page, "chat-new-topic.png");
    await dialog.locator("p").click();
    await page.keyboard.press("Tab");
    assert.equal(await behind(), false, "focus went behind the dialog");
    // Escape still cancels after the click, and focus returns to the button.
    await dialog.locator("p").click();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Новая тема");

    // Confirmed, the server starts a new topic and the divider appears.
    await button.click();
    await dialog.getByRole("button", { name: "Начать новую тему" }).click();
    await page.locator(".divider", { hasText: "Новая тема" }).last().waitFor(WAIT);
  });

  test("at 480×360 nothing scrolls sideways and the composer stays usable", async () => {
    await page.setViewportSize({ width: 480, height: 360 });
    await input().waitFor(WAIT);
    await page.locator(".timeline .bubble-row").first().waitFor(WAIT);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.ok(await page.getByRole("button", { name: "Действия ▾" }).isVisible());
    await input().focus();
    await shot(page, "chat-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
  });
});

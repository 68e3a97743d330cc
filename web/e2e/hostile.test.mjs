// What an agent writes, as a user sees it: hostile replies sent by the development server's
// scripted agent change nothing outside their bubbles (also after a reload), carry no form
// controls, and load no remote image until one is asked for; a 5 MB code block is shown folded
// while the page keeps answering (its longest main-thread task is printed, not asserted).
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { describe, test } from "node:test";
import { browserTests, connect, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
const AGENT = { id: 2, label: "Орион" };
const corpus = JSON.parse(readFileSync(new URL("../src/components/markdown/testing/hostile-markdown.json", import.meta.url), "utf8"));

// A loopback server standing for any third party an image could be fetched from.
let logger = null;
function startLogger() {
  const requests = [];
  const gif = Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64");
  const http = createServer((req, res) => {
    requests.push({ path: req.url, referer: req.headers.referer ?? null });
    res.writeHead(200, { "Content-Type": "image/gif" });
    res.end(gif);
  });
  return new Promise((resolve) => http.listen(0, "127.0.0.1", () => resolve({ url: `http://127.0.0.1:${http.address().port}`, requests, stop: () => new Promise((r) => http.close(r)) })));
}

browserTests({
  devservers: [["--chat-step-ms", "1"]],
  setUp: async () => {
    logger = await startLogger();
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
  },
  cleanUp: async () => {
    await logger?.stop();
    logger = null;
  },
});

const input = () => page.getByRole("textbox", { name: "Сообщение" });
const finishedReplies = () => page.locator(".timeline .bubble-row.is-agent", { has: page.locator(".bubble-actions") });

async function control(path, body) {
  const res = await fetch(`${server.url}/__control/chat/${path}`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.text());
}

async function chooseAgent(label) {
  await page.locator(".agent-button").click();
  await page.getByRole("option", { name: label }).click();
  await page.locator(".agent-button", { hasText: label }).waitFor(WAIT);
  await input().fill("x");
  await page.getByRole("button", { name: "Отправить", exact: true }).and(page.locator(":enabled")).waitFor(WAIT);
  await input().fill("");
}

// Sends a message and waits for the turn's reply to be drawn in full.
async function ask(text) {
  const before = await finishedReplies().count();
  await input().fill(text);
  await input().press("Enter");
  await finishedReplies().nth(before).waitFor(WAIT);
  await page.getByRole("button", { name: "Отправить", exact: true }).waitFor(WAIT);
}

// A screenshot with `what` in view, once it has been drawn there.
const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
async function shotOf(what, name) {
  await frames(); // a resize's own scrolling first
  // Scrolled up as a user would, so that the timeline no longer holds on to its end.
  await page.locator(".timeline").hover();
  await page.mouse.wheel(0, -300);
  await frames();
  await what.evaluate((e) => e.scrollIntoView({ block: "center" }));
  await what.waitFor({ ...WAIT, state: "visible" });
  await frames();
  await shot(page, name);
}

// What the page looks like outside the messages, and what the messages hold that they must not.
function pageState() {
  return page.evaluate(() => {
    const box = (sel) => {
      const e = document.querySelector(sel);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      const s = getComputedStyle(e);
      return { x: r.x, y: r.y, w: r.width, h: r.height, bg: s.backgroundColor, display: s.display, visibility: s.visibility };
    };
    const forbidden = [];
    for (const md of document.querySelectorAll(".timeline .md")) {
      for (const e of md.querySelectorAll("form, select, textarea, iframe, object, embed, svg, math, style, link, meta, base, script, video, audio, [style], [id], [name]")) forbidden.push(e.outerHTML.slice(0, 120));
      for (const e of md.querySelectorAll("input")) if (e.type !== "checkbox" || !e.disabled) forbidden.push(e.outerHTML);
      for (const e of md.querySelectorAll("button:not(.md-copy):not(.md-code-more):not(.md-image-show)")) forbidden.push(e.outerHTML);
    }
    return {
      header: box(".chat-header"),
      actions: box(".chat-header .header-actions"),
      composer: box(".composer"),
      body: box("body"),
      title: document.title,
      sheets: document.styleSheets.length,
      forbidden,
      held: document.querySelectorAll(".timeline .md-image-held").length,
    };
  });
}

describe("hostile replies", () => {
  test("change nothing outside their bubbles, also after a reload, and load no remote image until asked", async () => {
    await chooseAgent(AGENT.label);
    const clean = await pageState();
    assert.ok(clean.header && clean.composer && clean.actions, JSON.stringify(clean));
    for (const { text } of corpus) await control("reply", { agent_id: AGENT.id, text: text.replaceAll("{logger}", logger.url) });
    for (let i = 0; i < corpus.length; i++) await ask(`ответ ${i + 1}`);
    await page.getByText("кнопка").last().waitFor(WAIT);
    const check = async (when) => {
      const s = await pageState();
      for (const part of ["header", "actions", "composer", "body"]) assert.deepEqual(s[part], clean[part], `${when}: ${part}`);
      assert.equal(s.title, clean.title, when);
      assert.equal(s.sheets, clean.sheets, `${when}: style sheets`);
      assert.deepEqual(s.forbidden, [], when);
      assert.ok(s.held >= 3, `${when}: ${s.held} images held`);
      assert.deepEqual(logger.requests, [], `${when}: requests to the third party`);
    };
    await check("after the replies");
    const beacon = page.locator(".md-image-held", { hasText: "маяк" }).last();
    await shotOf(beacon, "hostile-replies.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shotOf(beacon, "hostile-replies-small.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    await page.reload();
    await page.locator(".chat-header").waitFor(WAIT);
    await page.locator(".agent-button", { hasText: AGENT.label }).waitFor(WAIT);
    await page.getByText("кнопка").last().waitFor(WAIT);
    await check("after a reload");

    // One click loads that one image, without telling where from.
    const held = page.locator(".md-image-held", { hasText: "маяк" }).last();
    await held.getByRole("button", { name: "Показать изображение" }).click();
    await page.locator('.timeline img[alt="маяк"]').last().waitFor(WAIT);
    await page.waitForFunction(() => [...document.querySelectorAll('.timeline img[alt="маяк"]')].some((i) => i.complete && i.naturalWidth > 0), null, WAIT);
    assert.deepEqual(logger.requests, [{ path: "/b.gif", referer: null }]);
  });

  test("a 5 MB code block, with a language or without, is shown folded and the page keeps answering", async () => {
    await chooseAgent(AGENT.label);
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask", buffered: false });
    });
    const lines = 100_000;
    const body = Array.from({ length: lines }, (_, i) => `line_${i} = compute(${i}) + "${"x".repeat(30)}"`).join("\n");
    for (const lang of ["", "python"]) {
      await control("reply", { agent_id: AGENT.id, text: `Большой блок:\n\n\`\`\`${lang}\n${body}\n\`\`\`\n\nконец` });
      await page.evaluate(() => (window.__longTasks.length = 0));
      const start = Date.now();
      await ask(`большой ${lang || "без языка"}`);
      const more = finishedReplies().last().getByRole("button", { name: `Показать полностью (${lines} строк)` });
      await more.waitFor(WAIT);
      const visible = Date.now() - start;
      const tasks = await page.evaluate(() => window.__longTasks.slice());
      console.log(`5 MB block ${lang || "without a language"}: visible after ${visible} ms, longest task ${Math.round(Math.max(0, ...tasks))} ms, ${tasks.length} tasks over 50 ms`);
      const shown = await finishedReplies().last().locator(".md-code pre").innerText();
      assert.equal(shown.split("\n").length, 200);
      assert.equal(await finishedReplies().last().locator(".md-code code span").count(), 0, "not highlighted");
    }
    const more = finishedReplies().last().locator(".md-code-more");
    await shotOf(more, "hostile-folded-code.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shotOf(more, "hostile-folded-code-small.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    // Unfolded on request: the whole text, drawn a part at a time.
    await more.click();
    const block = finishedReplies().last().locator(".md-code");
    await block.locator("template").waitFor({ ...WAIT, state: "detached" });
    assert.equal(await block.locator("pre").evaluate((pre) => pre.textContent), body);
    assert.equal(await block.locator(".md-code-more").count(), 0);
  });
});

// The activity panel in Chromium against the real browser host (a real device with the journal
// and the worker) and the development server, whose control API makes the agents' calls.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { browserTests, connect, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  setUp: async () => {
    await connect(page, server);
    await topBar().getByText("подключено", { exact: true }).waitFor(WAIT);
    await page.getByRole("switch", { name: "локальные инструменты" }).click();
    await topBar().getByText("устройство подключено").waitFor(WAIT);
  },
});

const topBar = () => page.locator("header.topbar");
const panel = () => page.locator('.panel-area[data-panel="activity"]');
const lines = () => panel().locator(".activity-row");

// An agent's call through the server's control API, as a running agent would make it; the
// call's identifier once it has ended on the server.
async function agentCall(tool, args, extra = {}) {
  const r = await fetch(`${server.url}/__control/node/calls`, {
    method: "POST",
    body: JSON.stringify({ user: "demo", agent_id: 1, tool, args, max_runtime_ms: 0, policy: "allow", ...extra }),
  });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  const id = body.call_id;
  for (;;) {
    const state = (await (await fetch(`${server.url}/__control/node/calls/${id}`)).json()).state;
    if (state === "acked" || state === "rejected") return id;
    await new Promise((res) => setTimeout(res, 20));
  }
}

const SECRET = "СЕКРЕТ-содержимое-e2e-91b2";

describe("activity", () => {
  test("each call appears live with its summary and outcome, opens its details, filters, exports and clears", async () => {
    await page.getByRole("button", { name: "активность", exact: true }).click();
    await panel().getByText("Агенты ещё ничего не делали на этом компьютере.").waitFor(WAIT);

    // The secret is written and edited, never read back: no result may carry it.
    await agentCall("write_file", { path: "notes/a.txt", content: SECRET });
    await agentCall("write_file", { path: "notes/b.txt", content: "plain text\n" });
    await agentCall("read_file", { path: "notes/b.txt", offset: 1, limit: 1 });
    await agentCall("edit_file", { path: "notes/a.txt", old_string: "e2e", new_string: "E2E" });
    await agentCall("list_dir", { path: ".", recursive: true });
    await agentCall("grep", { pattern: "plain", path: "notes" });
    await agentCall("generate_file", { filename: "report.txt", content: "отчёт" });
    await agentCall("grep", { pattern: "x", path: "." }, { policy: "deny" });

    // Live: the open panel shows the calls without being asked, newest first.
    await lines().nth(7).waitFor(WAIT);
    const texts = await lines().locator(".activity-line").allTextContents();
    const expected = [
      ["grep", "«x» · в .", "отклонён"],
      ["generate_file", "report.txt · 10 B", "выполнен"],
      ["grep", "«plain» · в notes", "выполнен"],
      ["list_dir", ". · со вложенными", "выполнен"],
      ["edit_file", "notes/a.txt · замена: 3 B", "выполнен"],
      ["read_file", "notes/b.txt · строки 1–1", "выполнен"],
      ["write_file", "notes/b.txt · 11 B", "выполнен"],
      ["write_file", `notes/a.txt · ${Buffer.byteLength(SECRET)} B`, "выполнен"],
    ];
    assert.equal(texts.length, expected.length);
    expected.forEach(([tool, summary, outcome], i) => {
      for (const part of [tool, summary, outcome, "Ассистент"]) assert.ok(texts[i].includes(part), `line ${i}: ${texts[i]} lacks ${part}`);
    });
    await lines().nth(1).getByText(/доставлен \d\d:\d\d:\d\d/).waitFor(WAIT);

    // By keyboard: the refused line's details name the layer that denied it.
    await lines().first().locator(".activity-line").focus();
    await page.keyboard.press("Enter");
    const details = lines().first().locator(".activity-details");
    await details.getByText("отклонён: tool not allowed: grep — настройки агента на сервере").waitFor(WAIT);
    assert.equal(await lines().first().locator(".activity-line").getAttribute("aria-expanded"), "true");
    await shot(page, "activity-panel.png");
    await page.keyboard.press("Enter");
    await details.waitFor({ state: "detached", ...WAIT });

    // The written content is nowhere on the page.
    await lines().nth(2).locator(".activity-line").click();
    await lines().nth(2).getByText("plain text").waitFor(WAIT);
    assert.ok(!(await panel().innerText()).includes("-содержимое-"));
    await lines().nth(2).locator(".activity-line").click();

    // Filters: by tool, by outcome.
    await panel().getByLabel("Инструмент").selectOption("grep");
    await page.waitForFunction(() => document.querySelectorAll(".activity-row").length === 2);
    assert.deepEqual(await lines().locator(".activity-tool").allTextContents(), ["grep", "grep"]);
    await panel().getByLabel("Итог").selectOption("refused");
    await page.waitForFunction(() => document.querySelectorAll(".activity-row").length === 1);
    await panel().getByLabel("Инструмент").selectOption("");
    await panel().getByLabel("Итог").selectOption("");
    await page.waitForFunction(() => document.querySelectorAll(".activity-row").length === 8);

    // Export: the shown records as JSON Lines, without the written content.
    const [download] = await Promise.all([page.waitForEvent("download"), panel().getByRole("button", { name: "Экспорт" }).click()]);
    assert.match(download.suggestedFilename(), /^activity-\d{4}-\d\d-\d\d-\d{4}\.jsonl$/);
    const exported = readFileSync(await download.path(), "utf8");
    const records = exported.trimEnd().split("\n").map((l) => JSON.parse(l));
    assert.equal(records.length, 8);
    assert.deepEqual(
      records.map((r) => [r.tool, r.outcome]),
      expected.map(([tool, , outcome]) => [tool, outcome === "отклонён" ? "refused" : "succeeded"]),
    );
    assert.deepEqual(records[7].summary, { path: "notes/a.txt", bytes: Buffer.byteLength(SECRET) });
    assert.ok(!exported.includes("-содержимое-"));
    assert.ok(exported.includes("plain text"), "the read result's first characters are kept");

    // The window at its smallest: nothing sticks out sideways.
    await page.setViewportSize({ width: 480, height: 360 });
    await lines().nth(2).locator(".activity-line").click();
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await shot(page, "activity-panel-narrow.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    // Clearing asks first; cancelling keeps everything.
    await panel().getByRole("button", { name: "Очистить" }).click();
    const dialog = page.getByRole("dialog", { name: "Очистить журнал активности?" });
    await dialog.waitFor(WAIT);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
    assert.equal(await lines().count(), 8);
    await panel().getByRole("button", { name: "Очистить" }).click();
    await dialog.getByRole("button", { name: "Очистить" }).click();
    await panel().getByText("Агенты ещё ничего не делали на этом компьютере.").waitFor(WAIT);
  });

  test("an agent's change is undone from its record; a file changed since is put back only after a confirmation", async () => {
    await page.getByRole("button", { name: "активность", exact: true }).click();
    await panel().getByText(/Агенты ещё ничего не делали|Вызовы/).first().waitFor(WAIT);
    await agentCall("write_file", { path: "undo/a.txt", content: "first\n" });
    await agentCall("write_file", { path: "undo/b.txt", content: "one\n" });
    await agentCall("edit_file", { path: "undo/b.txt", old_string: "one", new_string: "two" });
    await agentCall("read_file", { path: "undo/b.txt" });
    const row = (n) => lines().nth(n);
    await row(3).waitFor(WAIT);
    // The read has no undo; each write has its button.
    assert.equal(await row(0).getByRole("button", { name: "Отменить изменение" }).count(), 0);

    // The edit, undone: b.txt holds "one" again.
    const edit = panel().locator(".activity-row", { hasText: "edit_file" });
    // Opened, a record says what its revert brings back.
    await edit.locator(".activity-line").click();
    await edit.getByText("Отмена вернёт прежнее содержимое — 4 B: «one»").waitFor(WAIT);
    await edit.locator(".activity-line").click();
    const createA = panel().locator(".activity-row", { hasText: "undo/a.txt" });
    await createA.locator(".activity-line").click();
    await createA.getByText("Отмена удалит файл").waitFor(WAIT);
    await createA.locator(".activity-line").click();
    await edit.getByRole("button", { name: "Отменить изменение" }).click();
    await edit.getByText("Изменение отменено").waitFor(WAIT);
    // The user's revert is recorded, naming the file below the workspace as the agent's records do.
    await panel().locator(".activity-row", { hasText: "возвращён undo/b.txt" }).first().waitFor(WAIT);
    await shot(page, "activity-undo.png");

    // a.txt is written over by the agent again: the first write's file changed since.
    await agentCall("write_file", { path: "undo/a.txt", content: "second\n" });
    const first = panel().locator(".activity-row", { hasText: "undo/a.txt" }).last();
    await first.getByRole("button", { name: "Отменить изменение" }).click();
    await first.getByText("Файл изменён после вызова").waitFor(WAIT);
    await first.getByRole("button", { name: "Всё равно вернуть" }).click();
    const dialog = page.getByRole("dialog", { name: "Вернуть файл к состоянию до вызова?" });
    await dialog.waitFor(WAIT);
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "activity-undo-confirm-narrow.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await dialog.getByRole("button", { name: "Всё равно вернуть" }).click();
    await first.getByText("Изменение отменено").waitFor(WAIT);

    // What the agent sees now: a.txt is gone (the call created it), b.txt is "one".
    await agentCall("read_file", { path: "undo/b.txt" });
    await agentCall("read_file", { path: "undo/a.txt" });
    const readA = panel().locator(".activity-row", { hasText: "read_file" }).filter({ hasText: "undo/a.txt" });
    await readA.locator(".activity-line").click();
    await readA.getByText(/File not found/).waitFor(WAIT);
    const readB = panel().locator(".activity-row", { hasText: "read_file" }).filter({ hasText: "undo/b.txt" }).first();
    await readB.locator(".activity-line").click();
    await readB.locator(".activity-result").getByText(/one/).waitFor(WAIT);
  });
});

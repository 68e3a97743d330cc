// Downloads that the host streams, in Chromium through the browser host: the browser's own
// download of an address the host serves, byte for byte (a binary file, and 200 MB with the
// host's peak memory read from /proc), with progress on the file and a cancel.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createReadStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { browserTests, chooseAgent, connect, host, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 60_000 };
let dir; // the files this file's tests upload

before(() => {
  dir = mkdtempSync(join(tmpdir(), "dz-xfer-"));
});
after(() => {
  rmSync(dir, { recursive: true, force: true });
});

browserTests({
  setUp: async () => {
    await connect(page, server);
    await page.locator(".chat-header").waitFor(WAIT);
    await chooseAgent("Кодекс");
  },
  cleanUp: async () => {
    await control("api/fault", { clear: true });
    await control("workspace/limits", { max_upload_bytes: 32 << 20 });
  },
});

const panel = () => page.getByRole("complementary", { name: "Данные" });
const row = (name) => panel().getByRole("treeitem", { name, exact: true }).locator(".ws-row").first();
const notice = (text) => page.locator(".notice").filter({ hasText: text }).first().waitFor(WAIT);

async function control(path, body) {
  const r = await fetch(`${server.url}/__control/${path}`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(r.status, 200, await r.text());
}

async function agentId(name) {
  const r = await fetch(`${server.url}/api/v1/agents`, { headers: { Authorization: `Bearer ${server.demo}` } });
  return (await r.json()).find((a) => a.soul_name === name || a.name === name).id;
}

// The development server's generated content (its control API's workspace/generated).
function generatedDigest(size, seed) {
  const hash = createHash("sha256");
  const block = Buffer.alloc(1 << 20);
  for (let at = 0; at < size; at += block.length) {
    const n = Math.min(block.length, size - at);
    for (let k = 0; k < n; k++) block[k] = (Math.imul(at + k, 2654435761) >>> 24) ^ seed;
    hash.update(block.subarray(0, n));
  }
  return hash.digest("hex");
}

const fileDigest = (path) =>
  new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path).on("data", (d) => hash.update(d)).on("end", () => resolve(hash.digest("hex"))).on("error", reject);
  });

function generatedBytes(size, seed) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) out[i] = (Math.imul(i, 2654435761) >>> 24) ^ seed;
  return out;
}

async function serverTree(agent) {
  const r = await fetch(`${server.url}/api/v1/agents/${agent}/workspace/tree`, { headers: { Authorization: `Bearer ${server.demo}` } });
  return (await r.json()).entries;
}

function peakResident(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]) * 1024;
}

async function openFile(folder, name) {
  await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
  await row(folder).locator(".ws-row-main").click();
  await row(name).locator(".ws-row-main").click();
  await panel().getByRole("button", { name: "Скачать файл" }).waitFor(WAIT);
}

describe("streamed downloads", () => {
  test("a binary file and a 200 MB one come byte for byte, the host's peak memory flat", async () => {
    const agent = await agentId("Кодекс");
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    await control("workspace/file", { agent_id: agent, path: "dl/all-bytes.bin", base64: bytes.toString("base64"), mime_type: "application/octet-stream" });
    const size = 200_000_000;
    await control("workspace/generated", { agent_id: agent, path: "dl/huge.bin", size, seed: 5 });

    await openFile("dl", "all-bytes.bin");
    let download = page.waitForEvent("download");
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    let d = await download;
    assert.equal(d.suggestedFilename(), "all-bytes.bin");
    assert.deepEqual(readFileSync(await d.path()), bytes);
    await notice("Файл скачан: all-bytes.bin");

    await panel().getByRole("button", { name: "Назад к файлам" }).click();
    await row("huge.bin").locator(".ws-row-main").click();
    const before = peakResident(host.child.pid);
    download = page.waitForEvent("download", WAIT);
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    d = await download;
    const path = await d.path();
    assert.equal(await d.failure(), null);
    const rise = peakResident(host.child.pid) - before;
    assert.equal(await fileDigest(path), generatedDigest(size, 5));
    console.log(`host peak resident memory rise for a 200 MB download: ${Math.round(rise / 1024)} KiB`);
    assert.ok(rise < 50 * 1024 * 1024, `the host's peak rose by ${rise} bytes`);
    await notice("Файл скачан: huge.bin");
  });

  test("progress shows on the file while it comes; a cancel ends the browser's download", async () => {
    const agent = await agentId("Кодекс");
    await control("workspace/generated", { agent_id: agent, path: "dl/slow.bin", size: 4 << 20, seed: 3 });
    await control("api/fault", { path: `/api/v1/agents/${agent}/workspace/read`, slow_pieces: 40 });
    await openFile("dl", "slow.bin");
    const download = page.waitForEvent("download", WAIT);
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    const status = panel().getByRole("status", { name: /^Скачивание slow\.bin: ([1-9]|[1-9]\d)%$/ });
    await status.waitFor(WAIT);
    await shot(page, "data-download-progress.png");
    // The tree's row shows it too.
    await panel().getByRole("button", { name: "Назад к файлам" }).click();
    const onRow = row("slow.bin").getByRole("status", { name: /^Скачивание slow\.bin: / });
    await onRow.waitFor(WAIT);
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "data-download-progress-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    // A second click shows the running one instead of starting another.
    await row("slow.bin").locator(".ws-row-main").click();
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    await notice("Файл уже скачивается: slow.bin");
    await panel().getByRole("button", { name: "Отменить скачивание" }).click();
    await panel().getByRole("status", { name: /^Скачивание slow\.bin/ }).waitFor({ state: "detached", ...WAIT });
    assert.notEqual(await (await download).failure(), null);
    assert.equal(await page.locator(".notice").filter({ hasText: "Файл скачан" }).count(), 0);
  });

  test("a running download shows again, with its cancel, once the panel is opened again", async () => {
    const agent = await agentId("Кодекс");
    await control("workspace/generated", { agent_id: agent, path: "dl/held.bin", size: 4 << 20, seed: 4 });
    // The server sends a quarter of the file and then holds: the download runs until cancelled.
    await control("api/fault", { path: `/api/v1/agents/${agent}/workspace/read`, stall_after_bytes: 1 << 20, times: 1 });
    await openFile("dl", "held.bin");
    const download = page.waitForEvent("download", WAIT);
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    const status = () => panel().getByRole("status", { name: /^Скачивание held\.bin: [1-9]\d*%$/ });
    await status().waitFor(WAIT);

    const dataButton = page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true });
    await dataButton.click();
    await panel().waitFor({ state: "detached", ...WAIT });
    await dataButton.click();
    await row("dl").locator(".ws-row-main").click();
    await row("held.bin").getByRole("status", { name: /^Скачивание held\.bin: [1-9]\d*%$/ }).waitFor(WAIT);
    await shot(page, "data-download-resumed.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "data-download-resumed-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    // The preview of that file shows it too, and its cancel ends it.
    await row("held.bin").locator(".ws-row-main").click();
    await panel().getByRole("button", { name: "Скачать файл" }).waitFor(WAIT);
    await status().waitFor(WAIT);
    await panel().getByRole("button", { name: "Отменить скачивание" }).click();
    await panel().getByRole("status", { name: /^Скачивание held\.bin/ }).waitFor({ state: "detached", ...WAIT });
    assert.notEqual(await (await download).failure(), null);
    assert.equal(await page.locator(".notice").filter({ hasText: "Файл скачан" }).count(), 0);
  });

  test("a file the server no longer has: the reason in Russian, no file", async () => {
    const agent = await agentId("Кодекс");
    await control("workspace/file", { agent_id: agent, path: "dl/gone.bin", base64: "AAEC", mime_type: "application/octet-stream" });
    await openFile("dl", "gone.bin");
    const del = await fetch(`${server.url}/api/v1/agents/${agent}/workspace/delete`, {
      method: "DELETE",
      headers: { Authorization: `Bearer ${server.demo}`, "Content-Type": "application/json" },
      body: JSON.stringify({ path: "dl/gone.bin" }),
    });
    assert.equal(del.status, 200);
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    await notice("Ошибка при скачивании: Файл не найден");
    await shot(page, "data-download-error.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "data-download-error-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
  });

  test("an upload goes piece by piece with its progress; a cancel stores nothing", async () => {
    const agent = await agentId("Кодекс");
    writeFileSync(join(dir, "held.bin"), generatedBytes(8 << 20, 2));
    // The server takes the whole body and then holds its answer: the upload waits at 100%.
    await control("api/fault", { path: `/api/v1/agents/${agent}/workspace/upload`, no_answer: true, times: 1 });
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").waitFor(WAIT);
    const chooser = page.waitForEvent("filechooser");
    await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
    await (await chooser).setFiles(join(dir, "held.bin"));
    await panel().getByRole("status", { name: "Загрузка held.bin: 100%" }).waitFor(WAIT);
    await shot(page, "data-upload-progress.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "data-upload-progress-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await panel().getByRole("button", { name: "Отменить загрузку" }).click();
    await panel().getByRole("alert").filter({ hasText: "held.bin: Загрузка отменена" }).waitFor(WAIT);
    await notice("Загружено: 0, ошибок: 1");
    assert.equal((await serverTree(agent)).some((e) => e.path === "held.bin"), false);
  });

  test("a 200 MB upload from the chosen file lands byte for byte, the host's peak memory flat", async () => {
    const agent = await agentId("Кодекс");
    const size = 200_000_000;
    writeFileSync(join(dir, "huge-up.bin"), generatedBytes(size, 6));
    await control("workspace/limits", { max_upload_bytes: 256 << 20 });
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").waitFor(WAIT);
    const before = peakResident(host.child.pid);
    const chooser = page.waitForEvent("filechooser");
    await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
    await (await chooser).setFiles(join(dir, "huge-up.bin"));
    await page.locator(".notice").filter({ hasText: "Загружено файлов: 1" }).first().waitFor({ timeout: 120_000 });
    const rise = peakResident(host.child.pid) - before;
    console.log(`host peak resident memory rise for a 200 MB upload: ${Math.round(rise / 1024)} KiB`);
    assert.ok(rise < 50 * 1024 * 1024, `the host's peak rose by ${rise} bytes`);
    const r = await fetch(`${server.url}/api/v1/agents/${agent}/workspace/read?path=huge-up.bin`, { headers: { Authorization: `Bearer ${server.demo}` } });
    const got = Buffer.from(await r.arrayBuffer());
    assert.equal(got.length, size);
    assert.equal(createHash("sha256").update(got).digest("hex"), generatedDigest(size, 6));
  });
});

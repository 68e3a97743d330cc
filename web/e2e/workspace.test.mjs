// The data panel in Chromium against the real browser host and the development server:
// browsing and previews, a new folder, uploads by the button and by dropping, download, delete
// after confirmation, and opening at an attachment's path.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { browserTests, chooseAgent, connect, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
let dir; // the files this file's tests upload

before(() => {
  dir = mkdtempSync(join(tmpdir(), "dz-ws-"));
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
});

const panel = () => page.getByRole("complementary", { name: "Данные" });
const row = (name) => panel().getByRole("treeitem", { name, exact: true }).locator(".ws-row").first();
const notice = (text) => page.locator(".notice").filter({ hasText: text }).first().waitFor(WAIT);

async function agentId(name) {
  const r = await fetch(`${server.url}/api/v1/agents`, { headers: { Authorization: `Bearer ${server.demo}` } });
  return (await r.json()).find((a) => a.soul_name === name || a.name === name).id;
}

async function control(path, body) {
  const r = await fetch(`${server.url}/__control/${path}`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(r.status, 200, await r.text());
}

async function serverTree(agent) {
  const r = await fetch(`${server.url}/api/v1/agents/${agent}/workspace/tree`, { headers: { Authorization: `Bearer ${server.demo}` } });
  return (await r.json()).entries.map((e) => e.path);
}

describe("data panel", () => {
  test("browse, preview, make a folder, upload by button and drop, download, delete", async () => {
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").locator(".ws-row-main").click();
    await row("README.md").locator(".ws-row-main").click();
    await panel().locator(".ws-markdown h1").waitFor(WAIT); // Markdown rendered
    await panel().locator(".ws-markdown code", { hasText: "notes/" }).waitFor(WAIT);
    await shot(page, "data-markdown.png");
    await panel().getByRole("button", { name: "Назад к файлам" }).click();
    await row("plan.txt").locator(".ws-row-main").click();
    await panel().locator("pre.ws-text", { hasText: "1. Собрать данные" }).waitFor(WAIT);
    await page.keyboard.press("Escape"); // steps back to the tree, the panel stays
    await row("images").locator(".ws-row-main").click();
    await row("pixel.png").locator(".ws-row-main").click();
    const img = panel().getByRole("img", { name: "pixel.png" });
    await img.waitFor(WAIT);
    assert.match((await img.getAttribute("src")) ?? "", /^blob:/);
    await page.keyboard.press("Escape");
    // Folded again: new things go to the root.
    await row("notes").locator(".ws-row-main").click();
    await row("images").locator(".ws-row-main").click();

    await panel().getByRole("button", { name: "Папка", exact: true }).click();
    await panel().getByPlaceholder("Имя папки").fill("входящие файлы");
    await panel().getByPlaceholder("Имя папки").press("Enter");
    await notice("Папка создана");
    await row("входящие файлы").locator(".ws-row-main").click(); // expanded: the toolbar's target

    const bytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 37) % 256));
    writeFileSync(join(dir, "данные 1.bin"), bytes);
    const chooser = page.waitForEvent("filechooser");
    await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
    await (await chooser).setFiles(join(dir, "данные 1.bin"));
    await notice("Загружено файлов: 1");
    await row("данные 1.bin").waitFor(WAIT);

    // Dropping a file on the folder's row uploads it there.
    const drop = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["перетащено"], "drop.txt", { type: "text/plain" }));
      return dt;
    });
    await row("входящие файлы").dispatchEvent("dragover", { dataTransfer: drop });
    await shot(page, "data-drag-over.png");
    await row("входящие файлы").dispatchEvent("drop", { dataTransfer: drop });
    await row("drop.txt").waitFor(WAIT);
    const agents = await (await fetch(`${server.url}/api/v1/agents`, { headers: { Authorization: `Bearer ${server.demo}` } })).json();
    const agent = agents.find((a) => a.soul_name === "Кодекс" || a.name === "Кодекс").id;
    const paths = await serverTree(agent);
    assert.ok(paths.includes("входящие файлы/данные 1.bin") && paths.includes("входящие файлы/drop.txt"), paths.join(", "));
    await shot(page, "data-tree.png");

    await row("данные 1.bin").locator(".ws-row-main").click();
    const download = page.waitForEvent("download");
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    const saved = await (await download).path();
    assert.deepEqual(readFileSync(saved), bytes);

    await panel().getByRole("button", { name: "Удалить" }).click();
    const dialog = page.getByRole("dialog", { name: "Удаление" });
    assert.match(await dialog.innerText(), /Удалить данные 1\.bin\?/);
    await shot(page, "data-delete-confirm.png");
    await dialog.getByRole("button", { name: "Удалить" }).click();
    await notice("Удалено");
    await row("drop.txt").waitFor(WAIT); // back at the tree
    assert.equal(await panel().getByRole("treeitem", { name: "данные 1.bin" }).count(), 0);
    assert.ok(!(await serverTree(agent)).includes("входящие файлы/данные 1.bin"));

    await page.setViewportSize({ width: 480, height: 360 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await shot(page, "data-480x360.png");
  });

  test("a long text file is previewed in its first 1 MiB; the download takes all of it", async () => {
    const line = "строка журнала: всё в порядке, продолжаю работу\n";
    const whole = Buffer.from(line.repeat(Math.ceil((3 << 20) / Buffer.byteLength(line))));
    writeFileSync(join(dir, "big.log"), whole);
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    const chooser = page.waitForEvent("filechooser");
    await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
    await (await chooser).setFiles(join(dir, "big.log"));
    await notice("Загружено файлов: 1");
    await row("big.log").locator(".ws-row-main").click();
    const note = panel().getByRole("note");
    await note.waitFor(WAIT);
    assert.equal(await note.innerText(), `Показаны первые 1 МиБ из ${(whole.length / 1048576).toFixed(1)} MB. Скачайте файл, чтобы увидеть его целиком.`);
    const shown = await panel().locator("pre.ws-text").evaluate((pre) => pre.textContent);
    assert.ok(Buffer.byteLength(shown) <= 1 << 20 && Buffer.byteLength(shown) > (1 << 20) - 100, String(Buffer.byteLength(shown)));
    assert.ok(whole.toString().startsWith(shown));
    await shot(page, "data-long-text.png");
    const download = page.waitForEvent("download");
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    assert.deepEqual(readFileSync(await (await download).path()), whole);
  });

  test("a file that is not UTF-8, previewed and then downloaded, comes back byte for byte", async () => {
    const agent = await agentId("Кодекс");
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    await control("workspace/file", { agent_id: agent, path: "notes/все байты.txt", base64: bytes.toString("base64"), mime_type: "text/plain" });
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").locator(".ws-row-main").click();
    await row("все байты.txt").locator(".ws-row-main").click();
    await panel().locator("pre.ws-text").waitFor(WAIT); // previewed as text first
    const download = page.waitForEvent("download");
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    const saved = readFileSync(await (await download).path());
    assert.equal(saved.length, 256);
    assert.deepEqual(saved, bytes);
  });

  test("a name with \"..\" inside previews and downloads", async () => {
    const agent = await agentId("Кодекс");
    await control("workspace/file", { agent_id: agent, path: "notes/v1..2.txt", base64: Buffer.from("версия 1..2").toString("base64"), mime_type: "text/plain" });
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").locator(".ws-row-main").click();
    await row("v1..2.txt").locator(".ws-row-main").click();
    await panel().locator("pre.ws-text", { hasText: "версия 1..2" }).waitFor(WAIT);
    const download = page.waitForEvent("download");
    await panel().getByRole("button", { name: "Скачать файл" }).click();
    assert.equal(readFileSync(await (await download).path()).toString(), "версия 1..2");
  });

  test("an empty file uploads", async () => {
    writeFileSync(join(dir, "пустой.txt"), "");
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").waitFor(WAIT);
    const chooser = page.waitForEvent("filechooser");
    await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
    await (await chooser).setFiles(join(dir, "пустой.txt"));
    await notice("Загружено файлов: 1");
    await row("пустой.txt").waitFor(WAIT);
    const r = await fetch(`${server.url}/api/v1/agents/${await agentId("Кодекс")}/workspace/tree`, { headers: { Authorization: `Bearer ${server.demo}` } });
    const entry = (await r.json()).entries.find((e) => e.path === "пустой.txt");
    assert.equal(entry?.size, 0);
  });

  test("a file over the server's limit is refused before anything is sent; the server's own refusal is in Russian", async () => {
    const agent = await agentId("Кодекс");
    const uploadKey = `POST /api/v1/agents/${agent}/workspace/upload`;
    const requests = async () => (await (await fetch(`${server.url}/__control/api/requests`)).json()).requests;
    await control("workspace/limits", { max_upload_bytes: 1024 });
    try {
      writeFileSync(join(dir, "большой.bin"), Buffer.alloc(1025, 7));
      writeFileSync(join(dir, "малый.txt"), "мало");
      await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
      await row("notes").waitFor(WAIT);
      assert.equal((await fetch(`${server.url}/__control/api/requests`, { method: "DELETE" })).status, 200);
      let chooser = page.waitForEvent("filechooser");
      await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
      await (await chooser).setFiles([join(dir, "большой.bin"), join(dir, "малый.txt")]);
      await notice("Загружено: 1, ошибок: 1");
      const errors = panel().getByRole("alert").filter({ hasText: "Файл большой.bin больше предела загрузки 1 КиБ и не отправлен" });
      await errors.waitFor(WAIT);
      assert.equal((await requests())[uploadKey], 1); // the small one alone reached the server
      await row("малый.txt").waitFor(WAIT);
      await panel().evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      await shot(page, "data-upload-refused.png");
      await page.setViewportSize({ width: 480, height: 360 });
      assert.ok(await errors.isVisible());
      await shot(page, "data-upload-refused-480x360.png");
      await page.setViewportSize({ width: 1100, height: 720 });

      await control("api/fault", { path: `/api/v1/agents/${agent}/workspace/upload`, status: 413, error: "too_large", message: "upload exceeds the quota", times: 1 });
      chooser = page.waitForEvent("filechooser");
      await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
      await (await chooser).setFiles(join(dir, "малый.txt"));
      const replace = page.getByRole("dialog", { name: "Замена файла" });
      await replace.waitFor(WAIT);
      await replace.getByRole("button", { name: "Заменить" }).click();
      await notice("Загружено: 0, ошибок: 1");
      await panel().getByRole("alert").filter({ hasText: "малый.txt: Файл слишком большой для сервера" }).waitFor(WAIT);
      assert.equal(await panel().getByText("Файл большой.bin больше предела загрузки").count(), 0); // the last upload's reasons only
      await panel().getByRole("alert").getByRole("button", { name: "Закрыть" }).click();
      assert.equal(await panel().getByRole("alert").count(), 0);
    } finally {
      await control("workspace/limits", { max_upload_bytes: 32 << 20 });
      await control("api/fault", { clear: true });
    }
  });

  test("uploading over an existing file asks first", async () => {
    const agent = await agentId("Кодекс");
    const read = async () =>
      (await fetch(`${server.url}/api/v1/agents/${agent}/workspace/read?path=notes%2Fplan.txt`, { headers: { Authorization: `Bearer ${server.demo}` } })).text();
    const before = await read();
    mkdirSync(join(dir, "new"), { recursive: true });
    writeFileSync(join(dir, "new", "plan.txt"), "новый план");
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").locator(".ws-row-main").click(); // expanded: the toolbar's target
    for (const answer of ["Отмена", "Заменить"]) {
      const chooser = page.waitForEvent("filechooser");
      await panel().getByRole("button", { name: "Загрузить", exact: true }).click();
      await (await chooser).setFiles(join(dir, "new", "plan.txt"));
      const dialog = page.getByRole("dialog", { name: "Замена файла" });
      await dialog.waitFor(WAIT);
      assert.equal(await page.locator("dialog[open]").count(), 1); // a modal <dialog>
      assert.match(await dialog.innerText(), /Файл plan\.txt уже есть\. Заменить\?/);
      if (answer === "Отмена") {
        await shot(page, "data-overwrite.png");
        await page.setViewportSize({ width: 480, height: 360 });
        await shot(page, "data-overwrite-480x360.png");
        await page.setViewportSize({ width: 1100, height: 720 });
      }
      await dialog.getByRole("button", { name: answer }).click();
      await dialog.waitFor({ state: "detached", ...WAIT });
      if (answer === "Отмена") {
        await panel().getByRole("button", { name: "Загрузить", exact: true }).and(page.locator(":enabled")).waitFor(WAIT);
        assert.equal(await read(), before);
      } else {
        await notice("Загружено файлов: 1");
        assert.equal(await read(), "новый план");
      }
    }
  });

  test("a failed tree load is an error with Повторить, and the last listing stays", async () => {
    const agent = await agentId("Кодекс");
    const treePath = `/api/v1/agents/${agent}/workspace/tree`;
    await control("api/fault", { path: treePath, status: 503, error: "unavailable", message: "temporarily unavailable" });
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    const error = panel().getByRole("alert");
    await error.filter({ hasText: "Не удалось загрузить список файлов" }).waitFor(WAIT);
    assert.equal(await panel().getByText("Перетащите файлы сюда").count(), 0); // not an empty workspace
    await panel().evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await shot(page, "data-load-error.png");
    await page.setViewportSize({ width: 480, height: 360 });
    assert.ok(await error.isVisible());
    await shot(page, "data-load-error-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await control("api/fault", { clear: true });
    await error.getByRole("button", { name: "Повторить" }).click();
    await row("notes").waitFor(WAIT);
    assert.equal(await error.count(), 0);

    // A refresh that fails after a change keeps the listing and says so above it.
    await control("api/fault", { path: treePath, status: 503, error: "unavailable", message: "temporarily unavailable" });
    await panel().getByRole("button", { name: "Папка", exact: true }).click();
    await panel().getByPlaceholder("Имя папки").fill("после сбоя");
    await panel().getByPlaceholder("Имя папки").press("Enter");
    await error.filter({ hasText: "Не удалось обновить список файлов" }).waitFor(WAIT);
    assert.ok(await row("notes").isVisible());
    await shot(page, "data-refresh-error.png");
    await control("api/fault", { clear: true });
    await error.getByRole("button", { name: "Повторить" }).click();
    await row("после сбоя").waitFor(WAIT);
  });

  test("a refused folder closes its input and says why in Russian; long names have a tooltip", async () => {
    await page.locator(".header-actions").getByRole("button", { name: "Данные", exact: true }).click();
    await row("notes").waitFor(WAIT);
    await panel().getByRole("button", { name: "Папка", exact: true }).click();
    await panel().getByPlaceholder("Имя папки").fill("notes");
    await panel().getByPlaceholder("Имя папки").press("Enter");
    await notice("Такой путь уже есть"); // the server's "path already exists"
    assert.equal(await panel().getByPlaceholder("Имя папки").count(), 0);
    assert.equal(await row("notes").locator(".ws-name").getAttribute("title"), "notes");
  });

  test("an attachment chip opens the panel at its path", async () => {
    writeFileSync(join(dir, "вложение.txt"), "текст вложения");
    const input = page.getByRole("textbox", { name: "Сообщение" });
    await input.fill("x");
    await page.getByRole("button", { name: "Отправить", exact: true }).and(page.locator(":enabled")).waitFor(WAIT);
    await input.fill("");
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: "Файл", exact: true }).click();
    await (await chooser).setFiles(join(dir, "вложение.txt"));
    await page.getByRole("button", { name: "Убрать вложение вложение.txt" }).waitFor(WAIT);
    await input.fill("вот файл");
    await input.press("Enter");
    const chip = page.locator(".timeline .file-chip", { hasText: "вложение.txt" }).last();
    await chip.waitFor(WAIT);
    await chip.click();
    await panel().locator("pre.ws-text", { hasText: "текст вложения" }).waitFor(WAIT);
    assert.match(await panel().locator(".ws-path").innerText(), /вложение\.txt$/);
    await panel().evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await shot(page, "data-from-chip.png");
  });
});

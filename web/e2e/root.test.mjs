// The page's root against the real browser host and the development server.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { browserTests, connect as connectTo, page, server, shot, TOKEN_PLACEHOLDER } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests();

const connect = (token) => connectTo(page, server, token);

const topBar = () => page.locator("header.topbar");

describe("desktop root", () => {
  test("a wrong token shows the server's error and keeps the form", async () => {
    await page.getByRole("heading", { name: "Подключение к серверу" }).waitFor(WAIT);
    await shot(page, "connect-screen.png");
    await connect("qm_wrong_token");
    const alert = page.getByRole("alert").first();
    await alert.waitFor(WAIT);
    assert.notEqual((await alert.innerText()).trim(), "");
    assert.ok(await page.getByRole("button", { name: "Подключиться" }).isVisible());
  });

  test("the demo token connects and shows the user; logout returns to the form", async () => {
    await connect(server.demo);
    await topBar().getByText("подключено", { exact: true }).waitFor(WAIT);
    const name = topBar().locator(".user-name");
    assert.match((await name.getAttribute("title")) ?? "", /demo/);
    assert.equal(await topBar().locator(".server-url").innerText(), server.url);
    await shot(page, "workspace.png");

    // The window's smallest size still shows everything without sideways scrolling.
    await page.setViewportSize({ width: 480, height: 360 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    assert.ok(await page.getByRole("button", { name: "выйти", exact: true }).isVisible());
    await shot(page, "workspace-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    await page.getByRole("button", { name: "выйти", exact: true }).click();
    await page.getByRole("heading", { name: "Подключение к серверу" }).waitFor(WAIT);
    assert.equal(await page.getByPlaceholder(TOKEN_PLACEHOLDER).inputValue(), "");
  });

  test("switching local tools on connects the device", async () => {
    await connect(server.demo);
    // The switch follows the host: it turns on once the host has stored the new value.
    await page.getByRole("switch", { name: "локальные инструменты" }).click();
    await topBar().getByText("устройство подключено").waitFor(WAIT);
    await shot(page, "workspace-tools-on.png");
    // The switch's tooltip says what confines the tools: this machine's kernel has Landlock.
    assert.equal(
      await topBar().locator("label.switch").getAttribute("title"),
      "Локальные инструменты: исполнять команды агента на этом компьютере\nПесочница ядра: включена",
    );
  });

  test("the server pages differ for the administrator and the user", async () => {
    const sections = async (token) => {
      await connect(token);
      // The active panel outlives a logout, so the button may already be pressed.
      const button = page.getByRole("button", { name: "настройки", exact: true });
      if ((await button.getAttribute("aria-pressed")) !== "true") await button.click();
      await page.getByRole("heading", { name: "Настройки сервера" }).waitFor(WAIT);
      const count = await page.locator(".section-button").count();
      const adminGroup = await page.getByRole("heading", { name: "Администрирование" }).count();
      const role = await page.getByText(/Роль:/).innerText();
      await page.getByRole("button", { name: "выйти", exact: true }).click();
      await page.getByRole("heading", { name: "Подключение к серверу" }).waitFor(WAIT);
      return { count, adminGroup, role };
    };
    const user = await sections(server.demo);
    const admin = await sections(server.admin);
    assert.deepEqual(user, { count: 4, adminGroup: 0, role: user.role });
    assert.match(user.role, /Роль: пользователь\.$/);
    assert.deepEqual({ count: admin.count, adminGroup: admin.adminGroup }, { count: 15, adminGroup: 1 });
    assert.match(admin.role, /Роль: администратор\.$/);
  });
});

// The devices and profile panels in Chromium against the real browser host and the
// development server: every call goes through the host's ApiRequest.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { browserTests, connect, page, server, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };

browserTests({
  setUp: async () => {
    await connect(page, server);
    await topBar().getByText("подключено", { exact: true }).waitFor(WAIT);
  },
});

const topBar = () => page.locator("header.topbar");
const panel = (name) => page.locator(`.panel-area[data-panel="${name}"]`);

// The server's API as another screen of the same user would use it.
async function serverApi(method, path, { body, headers = {} } = {}) {
  const r = await fetch(`${server.url}/api/v1${path}`, {
    method,
    headers: { Authorization: `Bearer ${server.demo}`, "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.status < 300, `${method} ${path}: ${r.status} ${text}`);
  return JSON.parse(text);
}

// Nothing sticks out sideways at the window's smallest size.
async function fitsNarrow(name) {
  await page.setViewportSize({ width: 480, height: 360 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await shot(page, name);
  await page.setViewportSize({ width: 1100, height: 720 });
}

// The element is inside the window and inside every scrolling box around it.
async function inView(locator) {
  const visible = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight) return `window ${r.top}..${r.bottom} of ${window.innerHeight}`;
    for (let p = el.parentElement; p; p = p.parentElement) {
      const b = p.getBoundingClientRect();
      if (/(auto|scroll|hidden)/.test(getComputedStyle(p).overflowY) && (r.top < b.top - 1 || r.bottom > b.bottom + 1)) {
        return `${p.className} ${b.top}..${b.bottom}, the error ${r.top}..${r.bottom}`;
      }
    }
    return "";
  });
  assert.equal(visible, "", "the error is out of view");
}

describe("panels", () => {
  test("devices: this computer is chosen for the agent, a raced change answers 412, the device is revoked", async () => {
    await page.getByRole("switch", { name: "локальные инструменты" }).click();
    await topBar().getByText("устройство подключено").waitFor(WAIT);
    await page.getByRole("button", { name: "устройства", exact: true }).click();
    const devices = panel("devices");
    await devices.getByRole("heading", { name: "Мои устройства" }).waitFor(WAIT);
    await devices.getByText("Устройство не выбрано — агент работает только с серверными инструментами.").waitFor(WAIT);
    const row = devices.locator(".device-row").first();
    assert.equal(await devices.locator(".device-row").count(), 1);
    await row.getByText("подключено", { exact: true }).waitFor(WAIT);
    await row.getByText("этот компьютер", { exact: true }).waitFor(WAIT);
    await row.getByText("Песочница ядра: включена", { exact: true }).waitFor(WAIT);
    // The agent selector offers the demo user's three agents, the first one selected.
    const agents = await serverApi("GET", "/agents");
    assert.equal(await devices.getByLabel("Агент:").locator("option").count(), agents.length);
    const before = await serverApi("GET", `/agents/${agents[0].id}/execution-context`);
    // By keyboard from the agent selector to the row's first button, its focus ring drawn.
    await devices.getByLabel("Агент:").focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Выбрать Node");
    await shot(page, "devices-panel.png");

    await row.getByRole("button", { name: "Выбрать Node" }).click();
    await row.getByText("активная Node агента").waitFor(WAIT);
    const [node] = await serverApi("GET", "/nodes");
    const chosen = await serverApi("GET", `/agents/${agents[0].id}/execution-context`);
    assert.deepEqual(
      { revision: chosen.revision, selected: chosen.selected_node_uuid },
      { revision: before.revision + 1, selected: node.node_uuid },
    );
    assert.equal(await devices.getByText("Устройство не выбрано", { exact: false }).count(), 0);

    // Another screen clears the choice meanwhile: the page's revision is stale now.
    await serverApi("PUT", `/execution-contexts/${chosen.id}/node`, {
      headers: { "If-Match": String(chosen.revision) },
      body: { node_uuid: "" },
    });
    // At the smallest size: the error sits on the row whose button caused it, in view.
    await page.setViewportSize({ width: 480, height: 360 });
    await row.getByRole("button", { name: "Снять выбор" }).click();
    const raced = row.getByRole("alert").filter({ hasText: "Данные изменились — перечитываю…" });
    await raced.waitFor(WAIT);
    await row.getByRole("button", { name: "Выбрать Node" }).waitFor(WAIT); // read again
    await inView(raced);
    await shot(page, "devices-412-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await inView(raced);
    await shot(page, "devices-412.png");
    await fitsNarrow("devices-480x360.png");

    // Revoking asks first; cancelling keeps the device as it was.
    await row.getByRole("button", { name: "Отозвать" }).click();
    const dialog = page.getByRole("dialog", { name: "Отозвать устройство?" });
    await dialog.waitFor(WAIT);
    assert.match(await dialog.innerText(), new RegExp(`Устройство ${node.name} будет отключено: credential отзывается`));
    await shot(page, "devices-revoke-confirm.png");
    await dialog.getByRole("button", { name: "Отмена" }).click();
    assert.equal((await serverApi("GET", "/nodes"))[0].state, "active");
    await row.getByRole("button", { name: "Отозвать" }).click();
    await dialog.getByRole("button", { name: "Отозвать" }).click();
    await row.getByText("отозвано", { exact: true }).waitFor(WAIT);
    assert.equal(await dialog.count(), 0);
    assert.equal((await serverApi("GET", "/nodes"))[0].state, "revoked");
    assert.equal(await row.getByRole("button", { name: "Выбрать Node" }).count(), 0);
  });

  test("devices: revoking this computer switches its tools off; switching them on registers it anew", async () => {
    const toolsSwitch = page.getByRole("switch", { name: "локальные инструменты" });
    await toolsSwitch.click();
    await topBar().getByText("устройство подключено").waitFor(WAIT);
    await page.getByRole("button", { name: "устройства", exact: true }).click();
    const devices = panel("devices");
    const mine = devices.locator(".device-row", { hasText: "этот компьютер" });
    await mine.getByText("подключено", { exact: true }).waitFor(WAIT);
    const before = await serverApi("GET", "/nodes"); // earlier tests' devices may be there too
    const old = before.find((n) => n.state === "active" && n.connected);

    await mine.getByRole("button", { name: "Отозвать" }).click();
    const dialog = page.getByRole("dialog", { name: "Отозвать устройство?" });
    await dialog.getByText("Это устройство — этот компьютер. Локальные инструменты на нём отключатся.").waitFor(WAIT);
    await shot(page, "devices-revoke-this-computer.png");
    await dialog.getByRole("button", { name: "Отозвать" }).click();

    // The host hears it from the server: the registration is forgotten, the tools go off, and it says so.
    await page.getByRole("alert").filter({ hasText: "Этот компьютер отозван на сервере" }).waitFor(WAIT);
    await page.getByRole("switch", { name: "локальные инструменты", checked: false }).waitFor(WAIT);
    const revokedRows = devices.locator(".device-row", { hasText: "отозвано" });
    await revokedRows.nth(before.filter((n) => n.state !== "active").length).waitFor(WAIT);
    assert.equal(await revokedRows.getByRole("button", { name: "Отозвать" }).count(), 0); // nothing left to revoke
    assert.equal(await devices.getByText("этот компьютер", { exact: true }).count(), 0); // forgotten
    await shot(page, "devices-this-computer-revoked.png");
    await fitsNarrow("devices-this-computer-revoked-480x360.png");

    await toolsSwitch.click();
    await topBar().getByText("устройство подключено").waitFor(WAIT);
    await devices.locator(".device-row", { hasText: "этот компьютер" }).getByText("подключено", { exact: true }).waitFor(WAIT);
    assert.equal(await page.getByRole("alert").filter({ hasText: "отозван" }).count(), 0);
    const nodes = await serverApi("GET", "/nodes");
    assert.equal(nodes.length, before.length + 1); // a new device, not the revoked one again
    const fresh = nodes.find((n) => !before.some((b) => b.node_uuid === n.node_uuid));
    assert.deepEqual([nodes.find((n) => n.node_uuid === old.node_uuid).state, fresh.state, fresh.connected], ["revoked", "active", true]);
    assert.equal(await devices.locator(".device-row").count(), nodes.length);
  });

  test("profile: a refused save keeps the typed text; a saved name shows in the top bar", async () => {
    await page.getByRole("button", { name: "профиль", exact: true }).click();
    const profile = panel("profile");
    const name = profile.getByLabel("Как вас называть?");
    await name.waitFor(WAIT);
    await name.fill("Анна Тестова");
    await profile.getByLabel("Email").fill("anna@example.com");
    await profile.getByLabel("Язык общения").selectOption("de");
    // Longer than the server keeps: refused, and nothing typed is lost.
    const irritants = profile.getByLabel("Что вас раздражает в общении с ИИ?");
    await irritants.fill("д".repeat(4001));
    await page.setViewportSize({ width: 480, height: 360 });
    await profile.getByRole("button", { name: "Сохранить профиль" }).click();
    // Beside the save button, in view, naming the field the server refused; the field says why.
    const refusal = profile.locator(".profile-save").getByRole("alert").filter({ hasText: "Профиль не сохранён — проверьте отмеченные поля" });
    await refusal.waitFor(WAIT);
    assert.match(await refusal.innerText(), /Сервер не принял: Что вас раздражает в общении с ИИ\?/);
    assert.equal(await irritants.getAttribute("aria-invalid"), "true");
    await profile.locator(".profile-field-error", { hasText: "Слишком длинный текст" }).waitFor(WAIT);
    await inView(refusal);
    await shot(page, "profile-refused-480x360.png");
    await page.setViewportSize({ width: 1100, height: 720 });
    await profile.getByRole("button", { name: "Сохранить профиль" }).click(); // refused again
    await refusal.waitFor(WAIT);
    await inView(refusal);
    await shot(page, "profile-refused.png");
    assert.equal(await name.inputValue(), "Анна Тестова");
    assert.equal((await irritants.inputValue()).length, 4001);
    assert.notEqual(await topBar().locator(".user-name").innerText(), "Анна Тестова");

    await irritants.fill("длинные вступления");
    await profile.getByLabel("Часовой пояс").fill("Asia/Tbilisi");
    await profile.getByRole("button", { name: "Сохранить профиль" }).click();
    await page.locator(".notice").filter({ hasText: "Профиль сохранён" }).waitFor(WAIT);
    await topBar().locator(".user-name").filter({ hasText: "Анна Тестова" }).waitFor(WAIT);
    assert.equal(await profile.getByRole("alert").count(), 0);
    await name.focus();
    await shot(page, "profile-panel.png");
    await fitsNarrow("profile-480x360.png");

    const stored = await serverApi("GET", "/profile");
    assert.deepEqual(
      { n: stored.display_name, e: stored.email, l: stored.language, t: stored.timezone, i: stored.irritants },
      { n: "Анна Тестова", e: "anna@example.com", l: "de", t: "Asia/Tbilisi", i: "длинные вступления" },
    );
    // Closed and opened again, the panel reads what the server keeps.
    await page.getByRole("button", { name: "профиль", exact: true }).click();
    await page.getByRole("button", { name: "профиль", exact: true }).click();
    assert.equal(await profile.getByLabel("Часовой пояс").inputValue(), "Asia/Tbilisi");
  });
});

// The update panel against a copy of the browser host, the development server's update channel
// (over TLS) and a key pair made for this run: check, install with the two-click button, the
// announcement and the quit; a manifest that changed since the check; a package install.
import assert from "node:assert/strict";
import { chownSync, chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { generateKeyPairSync, sign } from "node:crypto";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { binDir, browserTests, connect, host, openPage, page, servers, shot } from "./harness.mjs";

const WAIT = { timeout: 30_000 };
const MANIFEST = "/updates/desktop/stable-linux-amd64.json";
let dir, exe;
// The Quillmere server the page connects to, and the update channel (a second development
// server, over TLS).
const quillmere = () => servers[0];
const updates = () => servers[1];

const { publicKey, privateKey } = generateKeyPairSync("ed25519");
const publicKeyBase64 = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64");

// The update channel's control API (over TLS, trusting the server's own certificate).
function release(body) {
  return new Promise((resolve, reject) => {
    const url = new URL("/__control/update/release", updates().url);
    const req = request(url, { method: "POST", ca: readFileSync(updates().cert) }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`release: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}
// The new release says which version it is and how it was started.
const newProgram = (version) => `#!/bin/sh\necho "v${version} $*" > '${dir}/started'\n`;
function publish(version, fault = "", program = newProgram(version)) {
  const bytes = Buffer.from(program);
  return release({ version, executable_b64: bytes.toString("base64"), signature: sign(null, bytes, privateKey).toString("base64"), fault });
}

browserTests({
  devservers: [[], ["--tls"]],
  openHost: false,
  setUp: () => {
    dir = mkdtempSync(join(tmpdir(), "dz-update-panel-"));
    mkdirSync(join(dir, "install"));
    exe = join(dir, "install", "dozerezad-odududa");
    copyFileSync(join(binDir, "dozerezad-odududa-webhost"), exe);
    chmodSync(exe, 0o755);
  },
  cleanUp: () => rmSync(dir, { recursive: true, force: true }),
});

async function open(extraArgs = []) {
  await openPage({ program: exe, args: ["--update-key", publicKeyBase64, "--update-ca", updates().cert, ...extraArgs] });
  await connect(page, quillmere());
  await page.getByRole("button", { name: "обновление" }).click();
  await page.getByText("Версия: dev").waitFor(WAIT);
  await page.getByRole("textbox", { name: "URL манифеста обновлений" }).fill(updates().url + MANIFEST);
}

const panel = () => page.locator('[data-panel="update"]');
const installButton = () => panel().getByRole("button", { name: /скачать и установить|перезапустить и установить\?|скачиваю…/ });

async function checkFinds(version) {
  await panel().getByRole("button", { name: "проверить" }).click();
  await panel().getByText(`доступна ${version} (установлена dev)`).waitFor(WAIT);
}

// Two clicks, the second after the arming delay.
async function install() {
  await installButton().click();
  await panel().getByRole("button", { name: "перезапустить и установить?" }).waitFor(WAIT);
  await page.waitForTimeout(600);
  await panel().getByRole("button", { name: "перезапустить и установить?" }).click();
}

describe("update panel", () => {
  test("check, a changed manifest, then install: announcement, relaunch and quit", async () => {
    await publish("9.9.9");
    await open();
    await checkFinds("9.9.9");
    await shot(page, "update-found.png");

    await publish("9.9.10");
    await install();
    await panel().getByRole("alert").getByText("shell: манифест изменился: показан 9.9.9, доступен 9.9.10").waitFor(WAIT);
    assert.equal(readFileSync(exe).equals(readFileSync(join(binDir, "dozerezad-odududa-webhost"))), true);

    await checkFinds("9.9.10");
    await publish("9.9.10", "slow");
    const exited = new Promise((resolve) => host.child.once("close", (code) => resolve(code)));
    await install();
    await panel().getByRole("button", { name: "скачиваю…" }).waitFor(WAIT);
    await page.getByText("Обновление до 9.9.10 применяется — приложение перезапускается").waitFor(WAIT);
    await shot(page, "update-relaunch.png");
    assert.equal(await exited, 0);
    assert.equal(host.lines.at(-1), "dozerezad-odududa: завершён");
    assert.equal(readFileSync(exe, "utf8"), newProgram("9.9.10"));
    for (let i = 0; i < 100 && !existsSync(join(dir, "started")); i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(readFileSync(join(dir, "started"), "utf8"), /^v9\.9\.10 --listen 127\.0\.0\.1:0 --update-key /);
  });

  test("a package install reports the version but offers no installation", async () => {
    // A program that belongs to someone else, as a package's files belong to root.
    const packaged = join(dir, "install", "packaged");
    writeFileSync(packaged, "#!/bin/sh\n", { mode: 0o755 });
    if (process.getuid() === 0) chownSync(packaged, 65534, 65534);
    else chmodSync(join(dir, "install"), 0o555);
    await publish("9.9.9");
    await open(["--update-executable", packaged]);
    await checkFinds("9.9.9");
    await panel().getByText("эта установка обновляется менеджером пакетов — установите новую версию через него").waitFor(WAIT);
    assert.equal(await installButton().count(), 0);
    chmodSync(join(dir, "install"), 0o755);
  });

  test("a relaunch that fails leaves only the way to close the application", async () => {
    // Signed and installed, but not a program the system can start.
    await publish("9.9.9", "", "NOT A PROGRAM\n");
    await open();
    await checkFinds("9.9.9");
    await install();
    const alert = panel().getByRole("alert");
    await alert.getByText(/^update: перезапуск не удался \(запустите приложение вручную\): update: relaunch: /).waitFor(WAIT);
    await panel().getByText("новая версия установлена — закройте приложение и запустите его снова").waitFor(WAIT);
    assert.equal(readFileSync(exe, "utf8"), "NOT A PROGRAM\n");
    assert.equal(readFileSync(exe + ".quillmere-old").equals(readFileSync(join(binDir, "dozerezad-odududa-webhost"))), true);
    assert.equal(await installButton().count(), 0);
    assert.equal(await panel().getByRole("button", { name: "проверить" }).count(), 0);
    await shot(page, "update-restart.png");
    await page.setViewportSize({ width: 480, height: 360 });
    await shot(page, "update-restart-small.png");
    await page.setViewportSize({ width: 1100, height: 720 });

    const exited = new Promise((resolve) => host.child.once("close", (code) => resolve(code)));
    await panel().getByRole("button", { name: "закрыть приложение" }).click();
    assert.equal(await exited, 0);
    assert.equal(readFileSync(exe + ".quillmere-old").equals(readFileSync(join(binDir, "dozerezad-odududa-webhost"))), true);
  });
});

// Starts the real programs for the browser tests: the development server, the browser host
// of the desktop application (with a fresh configuration folder each time) and Debian's
// Chromium driven by playwright-core. `browserTests` gives a test file its hooks; the programs
// of the running test are read through the live bindings below.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before, beforeEach } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const binDir = resolve(process.env.DZ_BIN_DIR ?? join(repo, "build", "bin"));
export const artifacts = join(repo, "build", "artifacts");
mkdirSync(artifacts, { recursive: true });

// Starts a program and collects its standard output lines until `done(lines)` holds.
function startProgram(program, args, env, done) {
  const child = spawn(resolve(binDir, program), args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const stderr = [];
  child.stderr.on("data", (d) => stderr.push(d));
  const lines = [];
  let ready = false;
  return new Promise((resolveStart, rejectStart) => {
    const fail = (why) => {
      if (!ready) rejectStart(new Error(`${program}: ${why}\n${Buffer.concat(stderr).toString()}`));
    };
    child.on("error", (err) => fail(err.message));
    child.on("exit", (code) => fail(`exited with ${code} before it was ready`));
    createInterface({ input: child.stdout }).on("line", (line) => {
      lines.push(line);
      if (!ready && done(lines)) {
        ready = true;
        resolveStart({ child, lines });
      }
    });
  });
}

function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((res) => {
    child.once("exit", res);
    child.kill("SIGTERM");
  });
}

export async function startDevserver(extraArgs = []) {
  const tls = extraArgs.includes("--tls");
  const { child, lines } = await startProgram("quillmere-devserver", ["--listen", "127.0.0.1:0", ...extraArgs], {}, (l) =>
    l.some((x) => x.startsWith(tls ? "certificate:" : "token admin:")),
  );
  const value = (prefix) => lines.find((l) => l.startsWith(prefix))?.slice(prefix.length).trim() ?? "";
  return {
    url: value("url:"),
    demo: value("token demo:"),
    admin: value("token admin:"),
    cert: value("certificate:"),
    stop: () => stopProgram(child),
  };
}

// The browser host keeps its data (connection, journal, device identity) in a folder of its
// own for each start, so tests never see each other's state.
// `program` may name another copy of the host; `args` are added after the listen address.
export async function startWebhost({ program = "dozerezad-odududa-webhost", args = [], env = {} } = {}) {
  const config = mkdtempSync(join(tmpdir(), "dz-webhost-"));
  const { child, lines } = await startProgram(
    program,
    ["--listen", "127.0.0.1:0", ...args],
    { XDG_CONFIG_HOME: config, ...env },
    (l) => l.length >= 1,
  );
  return {
    url: lines[0].trim(),
    child,
    lines,
    stop: async () => {
      await stopProgram(child);
      rmSync(config, { recursive: true, force: true });
    },
  };
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "dz-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.DZ_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 720 },
    locale: "ru-RU",
    colorScheme: "dark", // the page follows it; a test that looks at the light one emulates it
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    context,
    stop: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The chat stores' test hook (window.__dzChatTest), bundled from the page's sources for the
// tests alone (the page's own build carries none of it), then added to a page.
let chatHook = null;
async function chatHookScript() {
  if (!chatHook) {
    const [bundle] = await build({
      configFile: false,
      root: join(repo, "web"),
      logLevel: "warn",
      define: { "process.env.NODE_ENV": JSON.stringify("production") },
      build: {
        write: false,
        minify: false,
        lib: { entry: "src/features/chat/session/testing/chat-hook.ts", formats: ["iife"], name: "dzChatHook" },
      },
    });
    chatHook = bundle.output[0].code;
  }
  return chatHook;
}
export const addChatHook = async (page) => page.evaluate(await chatHookScript());

// axe-core, added to a page when first asked for; `axe` runs it over the whole document and
// returns its serious and critical violations, and those of the rules that every screen keeps
// whatever their impact (one main landmark, one level-one heading), each with its elements.
const axeSource = () => readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
let axeScript = null;
export async function axe(page) {
  axeScript ??= axeSource();
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeScript);
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical" || ["landmark-one-main", "page-has-heading-one", "landmark-no-duplicate-main"].includes(v.id))
      .map((v) => `${v.id} (${v.impact}): ${v.help}\n` + v.nodes.map((n) => `    ${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`).join("\n"));
  });
  return found;
}

export const shot = (page, name) => page.screenshot({ path: join(artifacts, name) });

export const TOKEN_PLACEHOLDER = "API-токен (создаётся в веб-интерфейсе: Настройки → API-токены)";

// Fills the connect form with a server's address and a token (the demo user's by default) and
// submits it; what to wait for afterwards is the caller's.
export async function connect(page, server, token = server.demo) {
  await page.getByPlaceholder("https://quillmere.example.com").fill(server.url);
  await page.getByPlaceholder(TOKEN_PLACEHOLDER).fill(token);
  await page.getByRole("button", { name: "Подключиться" }).click();
}

// The running file's development servers (the first one is `server`) and Chromium, and the
// running test's browser host and page.
export let servers = [];
export let server = null;
export let browser = null;
export let host = null;
export let page = null;

// Starts this test's browser host and opens a page on it.
export async function openPage(hostOptions) {
  host = await startWebhost(hostOptions);
  page = await browser.context.newPage();
  await page.goto(host.url);
  return page;
}

// The hooks of a test file: the development servers (one argument list each) and Chromium for
// the whole file; for each test a fresh browser host and page (unless `openHost` is false: the
// test then calls openPage itself), `setUp` once the page is open, `tearDown` before it closes
// (at the window's usual size) and `cleanUp` after the host has stopped.
export function browserTests({ devservers = [[]], permissions = [], openHost = true, setUp, tearDown, cleanUp } = {}) {
  before(async () => {
    for (const args of devservers) servers.push(await startDevserver(args));
    server = servers[0];
    browser = await startBrowser();
    if (permissions.length > 0) await browser.context.grantPermissions(permissions);
  });
  after(async () => {
    await browser?.stop();
    for (const s of [...servers].reverse()) await s.stop();
  });
  beforeEach(async () => {
    if (openHost) await openPage();
    await setUp?.();
  });
  afterEach(async () => {
    await tearDown?.();
    await page?.setViewportSize({ width: 1100, height: 720 });
    await page?.close();
    await host?.stop();
    page = host = null;
    await cleanUp?.();
  });
}

// The chat's composer, as the chat tests drive it.
const CHAT_WAIT = { timeout: 30_000 };
export const input = () => page.getByRole("textbox", { name: "Сообщение" });
export const sendButton = () => page.getByRole("button", { name: "Отправить", exact: true });

// Picks the agent in the chat header's picker and waits until the header shows it.
export async function chooseAgent(label) {
  await page.locator(".agent-button").click();
  await page.getByRole("option", { name: label }).click();
  await page.locator(".agent-button", { hasText: label }).waitFor(CHAT_WAIT);
}

// Waits until the store's socket is open and no turn runs: the send button is enabled for text.
export async function ready() {
  await input().fill("x");
  await sendButton().and(page.locator(":enabled")).waitFor(CHAT_WAIT);
  await input().fill("");
}

export async function send(text) {
  await input().fill(text);
  await input().press("Enter");
}

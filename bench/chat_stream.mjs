// Driver of bench/chat-stream (see there). Prints the per-delta and per-keystroke figures of
// both agents, the time from choosing an agent to its last message drawn, and "ratio: X".
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(repo, "web", "package.json"))("playwright-core");
const bin = resolve(process.env.DZ_BIN_DIR ?? join(repo, "build", "bin"));
const TOKEN = "qm_bench_chat_stream_token";
const HISTORY = 2000;
const REPLY_BYTES = 20 * 1024;
const DELTAS_PER_SECOND = 50;
const KEYSTROKES = 80; // over all rounds
const ROUNDS = 6; // streams per agent
const OPENS = 5; // fresh pages that open the long agent
const PROSE_BYTES = 1.1 * 1024 * 1024; // characters of the long prose reply
const PROSE_RUNS = 3;

const tmp = mkdtempSync(join(tmpdir(), "dz-bench-chat-"));
const children = [];

function start(program, args, env = {}) {
  const child = spawn(join(bin, program), args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "ignore"] });
  children.push(child);
  return new Promise((res, rej) => {
    const lines = [];
    child.on("exit", (code) => rej(new Error(`${program} exited with ${code}`)));
    createInterface({ input: child.stdout }).on("line", (l) => {
      lines.push(l);
      res(lines);
    });
  });
}

const seed = {
  users: [{ id: 2, username: "demo", token: TOKEN }],
  providers: [{ id: 1, name: "p", display_name: "Провайдер" }],
  models: [{ id: 1, name: "m", display_name: "Модель", provider_id: 1, context_window: 128000 }],
  agents: [
    { id: 1, owner: "demo", name: "Длинная", soul_name: "Длинная", model_ids: [1], default_model_id: 1, generate_history: HISTORY },
    { id: 2, owner: "demo", name: "Пустая", soul_name: "Пустая", model_ids: [1], default_model_id: 1 },
    { id: 3, owner: "demo", name: "Третья", soul_name: "Третья", model_ids: [1], default_model_id: 1 },
  ],
};
writeFileSync(join(tmp, "seed.json"), JSON.stringify(seed));

const pct = (list, p) => {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;

// Page-side probes: the time each socket frame's handling takes until the work it queued has
// run (a message-channel hop after the handler drains microtasks and React's flush), long tasks,
// and keystroke-to-frame times.
function probes() {
  window.__bench = { frames: [], long: [], keys: [], open: null };
  // Choosing an agent in the list to the first frame drawn after a message is in the timeline
  // (the newest one too, as the timeline opens at its bottom).
  document.addEventListener(
    "click",
    (e) => {
      if (!(e.target instanceof Element) || !e.target.closest('[role="option"]')) return;
      const t0 = performance.now();
      const seen = new MutationObserver(() => {
        if (!document.querySelector(".timeline .bubble-row")) return;
        seen.disconnect();
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => (window.__bench.open = performance.now() - t0);
          ch.port2.postMessage(0);
        });
      });
      seen.observe(document.body, { childList: true, subtree: true });
    },
    true,
  );
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    set onmessage(fn) {
      super.onmessage = (ev) => {
        const t0 = performance.now();
        if (typeof ev.data === "string" && ev.data.includes('"event":"stream_end"')) performance.mark("dz-stream-end");
        fn.call(this, ev);
        // Streamed deltas only (not the end of the stream, which puts the reply into the list).
        if (typeof ev.data !== "string" || !ev.data.includes('"event":"delta"')) return;
        performance.mark("dz-delta"); // where the delta is, in the browser's trace
        const ch = new MessageChannel();
        ch.port1.onmessage = () => window.__bench.frames.push(performance.now() - t0);
        ch.port2.postMessage(0);
      };
    }
    get onmessage() {
      return super.onmessage;
    }
  };
  new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__bench.long.push(e.duration))).observe({ type: "longtask", buffered: true });
  document.addEventListener(
    "input",
    () => {
      const t0 = performance.now();
      requestAnimationFrame(() => window.__bench.keys.push(performance.now() - t0));
    },
    true,
  );
}

// The main thread's CPU time per delta, from a trace of the stream: the delta marks split the
// thread's tasks into one interval per delta (from the task that handled it to the task that
// handled the next; the last one gets one delta period), and each interval counts the thread
// time of its tasks. Thread time, unlike the wall time between events, does not grow while
// other programs have the CPU.
const TRACE_CATEGORIES = ["toplevel", "blink.user_timing", "__metadata"];
function cpuPerDelta(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const marks = events.filter((e) => e.name === "dz-delta" && (e.ph === "R" || e.ph === "I" || e.ph === "n" || e.ph === "b"));
  if (marks.length === 0) return [];
  const { pid, tid } = marks[0];
  const tasks = [];
  let end = -Infinity;
  for (const e of events
    .filter((e) => e.pid === pid && e.tid === tid && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && typeof e.tdur === "number")
    .sort((a, b) => a.ts - b.ts)) {
    if (e.ts < end) continue; // a task run inside another
    tasks.push(e);
    end = e.ts + e.dur;
  }
  const taskStart = (ts) => {
    let start = ts;
    for (const t of tasks) if (t.ts <= ts && ts <= t.ts + t.dur) start = t.ts;
    return start;
  };
  const starts = marks.map((m) => taskStart(m.ts)).sort((a, b) => a - b);
  const period = 1e6 / DELTAS_PER_SECOND;
  return starts.map((from, i) => {
    const to = i + 1 < starts.length ? starts[i + 1] : from + period;
    return tasks.filter((t) => t.ts >= from && t.ts < to).reduce((sum, t) => sum + t.tdur, 0) / 1000;
  });
}

// The longest main-thread task from the one that handled the end of the stream to the end of
// the trace (the reply into the list, its server id, the end of the turn and what they leave
// for later): its wall time and its thread time, in ms.
function longestAfterEnd(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const mark = events.find((e) => e.name === "dz-stream-end" && (e.ph === "R" || e.ph === "I" || e.ph === "n" || e.ph === "b"));
  if (!mark) return null;
  let wall = 0;
  let thread = 0;
  for (const e of events) {
    if (e.pid !== mark.pid || e.tid !== mark.tid || e.ph !== "X" || e.name !== "ThreadControllerImpl::RunTask") continue;
    if (e.ts + e.dur < mark.ts) continue;
    if (e.dur / 1000 > wall) [wall, thread] = [e.dur / 1000, (e.tdur ?? 0) / 1000];
  }
  return { wall, thread };
}

// One page per agent, each in its own browser context (so its own renderer process and main
// thread) with its own browser host, connected and showing its agent.
async function openAgentPage(browser, server, label, startAgent = 0) {
  const home = mkdtempSync(join(tmp, "host-"));
  const hostLines = await start("dozerezad-odududa-webhost", ["--listen", "127.0.0.1:0"], { XDG_CONFIG_HOME: home });
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, locale: "ru-RU" });
  const page = await context.newPage();
  await page.addInitScript(probes);
  // The chat starts with the agent the address names (or the first one).
  const address = new URL(hostLines[0].trim());
  if (startAgent) address.search = `?agent=${startAgent}`;
  await page.goto(address.href);
  await page.getByPlaceholder("https://quillmere.example.com").fill(server);
  await page.getByPlaceholder("API-токен (создаётся в веб-интерфейсе: Настройки → API-токены)").fill(TOKEN);
  await page.getByRole("button", { name: "Подключиться" }).click();
  await page.locator(".chat-header").waitFor({ timeout: 60_000 });
  const t0 = Date.now();
  await page.locator(".agent-button").click();
  await page.getByRole("option", { name: label }).click();
  return { page, t0 };
}

async function ready(page) {
  await page.getByRole("textbox", { name: "Сообщение" }).and(page.locator(":enabled")).waitFor();
  await page.waitForFunction(() => !document.querySelector(".connection-line"), null, { timeout: 30_000 });
}

async function main() {
  const [devLines] = [await start("quillmere-devserver", ["--listen", "127.0.0.1:0", "--seed", join(tmp, "seed.json")])];
  await new Promise((r) => setTimeout(r, 200));
  const server = devLines[0].replace(/^url:\s*/, "").trim();
  const browser = await chromium.launch({ executablePath: process.env.DZ_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
  const step = (what) => process.stderr.write(`${what}\n`);
  try {
    // Opening the long agent in fresh pages that start with the empty one (nothing of the long
    // one rendered before).
    const opens = [];
    for (let i = 0; i < OPENS; i++) {
      step(`opening ${i + 1}`);
      const { page } = await openAgentPage(browser, server, "Длинная", 2);
      await page.getByText(`Ответ ${HISTORY}:`).waitFor({ timeout: 60_000 });
      await page.waitForFunction(() => window.__bench.open !== null);
      opens.push(await page.evaluate(() => window.__bench.open));
      await page.context().close();
    }
    const long = await openAgentPage(browser, server, "Длинная");
    await long.page.getByText(`Ответ ${HISTORY}:`).waitFor({ timeout: 60_000 });
    const switchMs = Date.now() - long.t0;
    // Older pages until the whole history is in.
    for (let n = 0; n < HISTORY; n = await long.page.locator(".timeline .bubble-row").count()) {
      process.stderr.write(`history: ${n}\r`);
      // Down a little and back to the top: a scroll the view takes as the user's.
      await long.page.locator(".timeline").evaluate((el) => (el.scrollTop = 400));
      await long.page.waitForTimeout(150);
      await long.page.locator(".timeline").evaluate((el) => (el.scrollTop = 0));
      await long.page.waitForTimeout(150);
    }
    await ready(long.page);
    const empty = await openAgentPage(browser, server, "Пустая");
    await empty.page.getByText("Начните диалог с агентом").waitFor({ timeout: 60_000 });
    await ready(empty.page);

    const sides = { long: { ...long, id: 1 }, empty: { ...empty, id: 2 } };
    const side = () => ({ frames: [], long: [], keys: [], rounds: [], cpu: [], end: [], kept: [] });
    const results = { long: side(), empty: side() };
    const sendFrame = (id, frame) =>
      fetch(`${server}/__control/chat/frame`, { method: "POST", body: JSON.stringify({ agent_id: id, frame }) });
    // The end of a streamed reply as the server ends it: the reply is stored (its id named by
    // message_persisted), then the turn ends (and the history is fetched again), the next frame
    // each time once the page is idle. Whether the reply's bubble kept its element across the
    // id change is seen on the page.
    const endTurn = async (page, id, reply) => {
      const stored = await fetch(`${server}/__control/chat/messages`, {
        method: "POST",
        body: JSON.stringify({ agent_id: id, messages: [{ role: "assistant", content: reply }] }),
      });
      const [messageId] = (await stored.json()).ids;
      const idle = () => page.evaluate(() => new Promise((r) => requestIdleCallback(() => requestIdleCallback(r, { timeout: 5000 }), { timeout: 5000 })));
      await sendFrame(id, { event: "stream_end", text: "" });
      await page.waitForFunction(() => document.querySelector(".timeline-chunk .bubble-row.is-agent:last-child[data-message-id^='-']"), null, { timeout: 30_000 });
      await page.evaluate(() => (window.__bench.node = [...document.querySelectorAll(".timeline-chunk .bubble-row.is-agent")].at(-1)));
      await idle();
      await sendFrame(id, { event: "message_persisted", role: "assistant", message_id: messageId, text: reply });
      await page.waitForTimeout(100);
      await idle();
      await sendFrame(id, { event: "turn_end" });
      await page.waitForTimeout(300);
      await idle();
      const kept = await page.evaluate((want) => window.__bench.node.isConnected && window.__bench.node.dataset.messageId === String(want), messageId);
      return { kept };
    };
    const traceDir = process.env.BENCH_TRACE; // BENCH_TRACE=dir keeps a Chromium trace of each side's first stream there
    // The two sides take turns (in the order long, empty, empty, long, ...), so that whatever
    // else runs on the machine weighs on both alike.
    for (let round = 0; round < ROUNDS; round++) {
      for (const agent of round % 2 === 0 ? ["long", "empty"] : ["empty", "long"]) {
        const { page, id } = sides[agent];
        await page.bringToFront();
        await page.evaluate(() => ((window.__bench.frames = []), (window.__bench.long = []), (window.__bench.keys = [])));
        step(`round ${round + 1}, ${agent}: typing`);
        // Typing first, while nothing streams.
        const box = page.getByRole("textbox", { name: "Сообщение" });
        await box.click();
        await page.keyboard.type("Проверка набора текста в поле ввода чата ".repeat(2).slice(0, KEYSTROKES / ROUNDS), { delay: 30 });
        await box.fill("");

        step(`round ${round + 1}, ${agent}: streaming`);
        // A 20 KB reply at 50 deltas a second, sent to the page's socket as the server would.
        const count = Math.ceil(REPLY_BYTES / 256);
        const chunk = "Текст ответа с `кодом` и **разметкой**; ".repeat(8).slice(0, 256 - 10);
        await page.evaluate(() => (window.__bench.frames = []));
        const full = traceDir && round < 2;
        if (full) await browser.startTracing(page, { path: join(traceDir, `chat-stream-${agent}.json`), screenshots: false });
        else await browser.startTracing(page, { categories: TRACE_CATEGORIES });
        const started = Date.now();
        let reply = "";
        for (let i = 0; i < count; i++) {
          const text = i % 20 === 10 ? "\n\n```js\nconst x = 1;\n```\n\n" : `${chunk} ${i}\n`;
          reply += text;
          await sendFrame(id, { event: "delta", text });
          const due = started + ((i + 1) * 1000) / DELTAS_PER_SECOND;
          await new Promise((r) => setTimeout(r, Math.max(0, due - Date.now())));
        }
        // The figures of the stream itself, before its end.
        const got = await page.evaluate(() => window.__bench);
        const end = await endTurn(page, id, reply);
        const trace = await browser.stopTracing();
        if (!full) {
          results[agent].cpu.push(...cpuPerDelta(trace));
          const longest = longestAfterEnd(trace);
          if (longest) results[agent].end.push(longest);
        }
        results[agent].kept.push(end.kept);
        for (const key of ["frames", "long", "keys"]) results[agent][key].push(...got[key]);
        results[agent].rounds.push(got.frames);
      }
    }

    // A prose reply of more than 1 MB, streamed fast into the empty chat, and its end.
    const prose = [];
    let proseEnd = "";
    {
      const { page, id } = sides.empty;
      await page.bringToFront();
      const paragraph = "Длинный абзац ответа с **разметкой**, `кодом` и [ссылкой](https://example.com/d); ".repeat(12);
      for (let run = 0; run < PROSE_RUNS; run++) {
        step(`prose reply ${run + 1}`);
        await browser.startTracing(page, { categories: TRACE_CATEGORIES });
        let reply = "";
        for (let part = 0; reply.length <= PROSE_BYTES; part++) {
          let text = "";
          while (text.length < 16 * 1024) text += `${paragraph}${run}.${part}\n\n`;
          proseEnd = `${run}.${part}`;
          reply += text;
          await sendFrame(id, { event: "delta", text });
          await new Promise((r) => setTimeout(r, 1000 / DELTAS_PER_SECOND));
        }
        await endTurn(page, id, reply);
        const longest = longestAfterEnd(await browser.stopTracing());
        if (longest) prose.push(longest);
      }
    }

    // The long replies now in the empty agent's history, opened in fresh pages (from a third
    // agent with no messages): the longest task from choosing the agent to its newest message
    // drawn whole.
    const fromHistory = [];
    for (let run = 0; run < PROSE_RUNS; run++) {
      step(`long replies from the history ${run + 1}`);
      const { page } = await openAgentPage(browser, server, "Третья", 3);
      await page.getByText("Начните диалог с агентом").waitFor({ timeout: 60_000 });
      await browser.startTracing(page, { categories: TRACE_CATEGORIES });
      await page.evaluate(() => performance.mark("dz-stream-end")); // where longestAfterEnd starts
      await page.locator(".agent-button").click();
      await page.getByRole("option", { name: "Пустая" }).click();
      // The newest reply's last paragraph (the end of the longest task that draws it is in the trace).
      await page.locator(".timeline-chunk p", { hasText: new RegExp(`\\b${proseEnd.replace(".", "\\.")}$`) }).last().waitFor({ timeout: 60_000 });
      await page.waitForTimeout(1500);
      const longest = longestAfterEnd(await browser.stopTracing());
      if (longest) fromHistory.push(longest);
      await page.context().close();
    }

    if (process.env.BENCH_DUMP) writeFileSync(process.env.BENCH_DUMP, JSON.stringify(results)); // the raw samples
    const line = (name, key) => {
      const a = results.long[key];
      const b = results.empty[key];
      console.log(`${name}: p50 ${fmt(pct(a, 50))} / ${fmt(pct(b, 50))}, p95 ${fmt(pct(a, 95))} / ${fmt(pct(b, 95))} (long history / empty; n=${a.length}/${b.length})`);
    };
    line("per delta, main-thread CPU time", "cpu");
    line("per delta, handling to the next task (wall time)", "frames");
    line("keystroke to frame", "keys");
    const longSum = (l) => l.reduce((x, y) => x + y, 0);
    console.log(`long tasks during the stream: ${results.long.long.length} (${fmt(longSum(results.long.long))}) / ${results.empty.long.length} (${fmt(longSum(results.empty.long))})`);
    console.log(`choosing the long agent to its newest message drawn (first page): ${switchMs} ms`);
    const median = (list) => {
      const s = [...list].sort((a, b) => a - b);
      return s.length === 0 ? NaN : (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
    };
    console.log(`opening the long agent to its first message drawn, fresh pages: median ${fmt(median(opens))} (${opens.map((o) => o.toFixed(0)).join(" ")})`);
    const endLine = (key) => (list) => list.map((e) => e[key]);
    for (const key of ["wall", "thread"]) {
      const a = endLine(key)(results.long.end);
      const b = endLine(key)(results.empty.end);
      console.log(`end of a stream, longest task (${key} time): p50 ${fmt(pct(a, 50))} / ${fmt(pct(b, 50))}, p95 ${fmt(pct(a, 95))} / ${fmt(pct(b, 95))} (long history / empty; n=${a.length}/${b.length})`);
    }
    const kept = [...results.long.kept, ...results.empty.kept];
    console.log(`message_persisted: the reply's bubble kept its element in ${kept.filter(Boolean).length} of ${kept.length} replies`);
    console.log(`end of a ${(PROSE_BYTES / 1e6).toFixed(1)} MB prose reply, longest task: ${prose.map((e) => `${e.wall.toFixed(0)} ms (thread ${e.thread.toFixed(0)})`).join(", ")}; median ${fmt(median(prose.map((e) => e.wall)))}`);
    console.log(`the ${PROSE_RUNS} prose replies from the history, opened, longest task: ${fromHistory.map((e) => `${e.wall.toFixed(0)} ms`).join(", ")}; median ${fmt(median(fromHistory.map((e) => e.wall)))}`);
    const keyRatio = pct(results.long.keys, 95) / pct(results.empty.keys, 95);
    console.log(`keystroke ratio: ${keyRatio.toFixed(2)}`);
    // The wall-time figure, per round (its two streams one after the other), and the median of
    // the rounds: it follows whatever else the machine runs, so it is shown, not the ratio.
    const ratios = results.long.rounds.map((l, i) => pct(l, 95) / pct(results.empty.rounds[i], 95));
    console.log(`wall-time ratios of p95 per delta, per round: ${ratios.map((r) => r.toFixed(2)).join(" ")} (median ${median(ratios).toFixed(2)})`);
    console.log(`ratio: ${(pct(results.long.cpu, 95) / pct(results.empty.cpu, 95)).toFixed(2)}`);
  } finally {
    await browser.close();
  }
}

main()
  .catch((err) => {
    console.error(err);
    process.exitCode = 1;
  })
  .finally(() => {
    for (const c of children) c.kill("SIGTERM");
    setTimeout(() => rmSync(tmp, { recursive: true, force: true }), 500);
  });

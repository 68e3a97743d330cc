// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { markdownModule } from "../../../components/markdown/lazy";
import { SmallStore } from "../../../lib/small-store";
import type { PendingAsk } from "../session/state";
import { CopyController } from "../view/copy-controller";
import type { ChatPort, ChatViewState } from "../view/port";
import { initialViewState } from "../view/view-state";
import { LiveTurn } from "./LiveTurn";
import { TimelineContext, type TimelineEnv } from "./timeline-context";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const idle = {
  messages: [], sortedMessages: [], connected: true, restMode: false, streamingText: "", streamingReasoning: "", isThinking: false, thinkingAgentName: "",
  activeToolEntries: [], extractionActive: false, extractionCount: 0, pendingAsk: null, activeSubagents: new Map(), subagentPanelVisible: true,
  activeSkillRuns: [], error: "", tokensUsed: 0, tokensMax: 0, agentPhase: "idle", retryMessage: "", stopInFlight: false, agentBusy: false,
  activeSubagentCount: 0, oldestServerId: null, connectionNotice: "",
} as ChatViewState;

// The Markdown chunk at hand, as it is once the chat has loaded it.
beforeAll(() => markdownModule.load());

let cleanup: (() => void) | null = null;
afterEach(() => cleanup?.());

// The live turn beside a field that holds the focus, as the composer's input does.
function mount(field: string) {
  const store = new SmallStore<ChatViewState>(idle);
  const env: TimelineEnv = {
    view: new SmallStore(initialViewState()),
    agent: { id: 1, label: "Мира" },
    me: { id: 5, name: "demo" },
    copy: new CopyController(),
    actions: { resend: () => {}, toggleReasoning: () => {}, openData: () => {} },
  };
  const host = document.createElement("div");
  document.body.appendChild(host);
  const input = document.createElement(field);
  document.body.appendChild(input);
  const root = createRoot(host);
  act(() => root.render(<TimelineContext.Provider value={env}><LiveTurn store={store as unknown as ChatPort} /></TimelineContext.Provider>));
  cleanup = () => {
    act(() => root.unmount());
    host.remove();
    input.remove();
  };
  const ask = (a: PendingAsk) => act(() => store.set({ pendingAsk: a }));
  return { input, ask, store, host };
}

const question = { call_id: "q1", question: "Какой формат?", buttons: ["PDF", "MD"] };

describe("the agent's question and the focus", () => {
  it.each<[string, string, boolean]>([
    ["an empty input", "", true],
    ["an input holding text", "пишу ответ", false],
  ])("from %s the question takes the focus: %s", (_, text, moves) => {
    const { input, ask } = mount("textarea");
    (input as HTMLTextAreaElement).value = text;
    input.focus();
    ask(question);
    expect(document.activeElement?.textContent).toBe(moves ? "PDF" : "");
    expect(document.activeElement === input).toBe(!moves);
  });

  it("from the page (nothing focused) the question takes the focus", () => {
    const { ask } = mount("textarea");
    (document.activeElement as HTMLElement | null)?.blur();
    ask(question);
    expect(document.activeElement?.textContent).toBe("PDF");
  });
});

describe("the streamed reply's bubble at the end of its stream", () => {
  afterEach(() => vi.useRealTimers());
  const rows = (host: HTMLElement) =>
    Array.from(host.querySelectorAll(".bubble-row.streaming"), (r) => ({ leaving: r.classList.contains("is-leaving"), hidden: r.getAttribute("aria-hidden") === "true", text: (r.querySelector(".md")?.textContent ?? "").trim() }));
  const reply = (n: number) => Array.from({ length: n }, (_, i) => `Абзац ${i}.`).join("\n\n");

  it("keeps its element, hidden, until it is emptied, then goes", () => {
    vi.useFakeTimers();
    const { store, host } = mount("textarea");
    act(() => store.set({ streamingText: reply(300) }));
    act(() => vi.advanceTimersByTime(200)); // the streamed render's trailing update
    const row = host.querySelector(".bubble-row.streaming");
    expect(row?.querySelectorAll(".md-block").length).toBe(300);
    act(() => store.set({ streamingText: "" }));
    expect(rows(host)).toEqual([{ leaving: true, hidden: true, text: expect.stringContaining("Абзац 299.") }]);
    expect(host.querySelector(".bubble-row.streaming")).toBe(row);
    act(() => vi.runAllTimers());
    expect(rows(host)).toEqual([]);
  });

  it("a new stream while the last one is emptied gets a bubble of its own, drawn whole", () => {
    vi.useFakeTimers();
    const { store, host } = mount("textarea");
    act(() => store.set({ streamingText: reply(300) }));
    act(() => vi.advanceTimersByTime(200));
    act(() => store.set({ streamingText: "" }));
    act(() => store.set({ streamingText: "Второй ответ" }));
    expect(rows(host)).toEqual([
      { leaving: true, hidden: true, text: expect.stringContaining("Абзац 0.") },
      { leaving: false, hidden: false, text: "Второй ответ" },
    ]);
    act(() => vi.runAllTimers());
    act(() => store.set({ streamingText: "Второй ответ, дальше" }));
    act(() => vi.advanceTimersByTime(200));
    expect(rows(host)).toEqual([{ leaving: false, hidden: false, text: "Второй ответ, дальше" }]);
  });
});

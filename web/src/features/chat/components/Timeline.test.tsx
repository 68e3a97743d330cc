// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { SmallStore } from "../../../lib/small-store";
import type { ChatMessage } from "../messages/message";
import { CopyController } from "../view/copy-controller";
import type { ChatPort, ChatViewState } from "../view/port";
import { ScrollController } from "../view/scroll-controller";
import { initialViewState } from "../view/view-state";
import { connected, flush } from "../session/testkit";
import { TimelineContext, type TimelineEnv } from "./timeline-context";
import { Timeline } from "./Timeline";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
globalThis.ResizeObserver ??= class {
  observe() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

const msg = (id: number, role: string, content: string): ChatMessage =>
  ({ id, role, content, channel: "chat", user_id: role === "user" ? 5 : 0, agent_id: 1, created_at: "2026-01-01T10:00:00Z", attachments: null, tool_calls: null, tool_call_id: null, tool_name: null, reasoning: null }) as ChatMessage;

function state(messages: ChatMessage[]): ChatViewState {
  return {
    messages, sortedMessages: messages, connected: true, restMode: false, streamingText: "", streamingReasoning: "", isThinking: false, thinkingAgentName: "",
    activeToolEntries: [], extractionActive: false, extractionCount: 0, pendingAsk: null, activeSubagents: new Map(), subagentPanelVisible: true,
    activeSkillRuns: [], error: "", tokensUsed: 0, tokensMax: 0, agentPhase: "idle", retryMessage: "", stopInFlight: false, agentBusy: false,
    activeSubagentCount: 0, oldestServerId: 1, connectionNotice: "",
  };
}

let cleanup: (() => void) | null = null;
afterEach(() => cleanup?.());

const twoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0))));

async function mount(messages: ChatMessage[] | ChatPort) {
  const store = Array.isArray(messages) ? new SmallStore<ChatViewState>(state(messages)) : messages;
  const env: TimelineEnv = {
    view: new SmallStore(initialViewState()),
    agent: { id: 1, label: "Мира" },
    me: { id: 5, name: "demo" },
    copy: new CopyController(),
    actions: { resend: () => {}, toggleReasoning: () => {}, openData: () => {} },
  };
  const scroll = new ScrollController({ now: () => 0, nextFrame: () => {}, canLoadMore: () => false, loadMore: () => {} });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<TimelineContext.Provider value={env}><Timeline store={store as unknown as ChatPort} scroll={scroll} /></TimelineContext.Provider>));
  cleanup = () => {
    act(() => root.unmount());
    host.remove();
  };
  // Chunks are drawn in full for their first frames and then left to the browser to skip.
  await act(twoFrames);
  if (Array.isArray(messages)) expect([...host.querySelectorAll(".timeline-chunk")].map((c) => c.className)).toEqual(["timeline-chunk is-drawn"]);
  // Every DOM change outside the live turn (changes inside nodes it has since removed included).
  const observer = new MutationObserver(() => {});
  observer.observe(host.querySelector(".timeline-content")!, { subtree: true, childList: true, characterData: true, attributes: true });
  const inLiveTurn = (n: Node) => !n.isConnected || !!(n instanceof Element ? n : n.parentElement)?.closest(".live-turn");
  const settle = async () => {
    await new Promise((r) => setTimeout(r, 0));
    return observer.takeRecords().filter((r) => !inLiveTurn(r.target));
  };
  return { store: store as SmallStore<ChatViewState>, host, settle };
}

describe("the timeline", () => {
  it("the live turn changes nothing of the messages; an appended message is one insertion, the others stay the same nodes", async () => {
    const history = [msg(1, "user", "привет"), msg(2, "assistant", "**здравствуйте**"), msg(3, "tool_iteration", '{"title":"Поиск","entries":[{"tool":"grep","status":"completed","took":"1s"}]}')];
    const { store, host, settle } = await mount(history);
    expect(host.querySelectorAll(".bubble-row").length).toBe(2);
    expect(host.querySelector(".tool-head")?.textContent).toContain("Поиск (1) · 1.0s");
    const first = host.querySelector(".bubble-row");

    for (const text of ["Стрим", "Стрим ответа", "Стрим ответа с `кодом`"]) {
      act(() => store.set({ streamingText: text, agentBusy: true }));
    }
    act(() => store.set({ isThinking: true }));
    expect(await settle()).toEqual([]);
    expect(host.querySelector(".live-turn")?.textContent).toContain("печатает...");

    const next = [...history, msg(4, "assistant", "готово")];
    act(() => store.set({ messages: next, sortedMessages: next, streamingText: "", isThinking: false, agentBusy: false }));
    const changes = await settle();
    expect(changes.every((r) => r.type === "childList" && r.removedNodes.length === 0)).toBe(true);
    expect(host.querySelector(".bubble-row")).toBe(first);
    // The messages' bubbles; the ended stream's own may still be leaving the live turn.
    const messageRows = [...host.querySelectorAll(".bubble-row")].filter((r) => !r.closest(".live-turn"));
    expect(messageRows.length).toBe(3);
  });

  it("a streamed reply keeps its element and its rendered text when the server names it and when the history brings its stored copy", async () => {
    const h = await connected();
    const question = h.server.store("user", "вопрос");
    h.store.setMessages([question]);
    const { host } = await mount(h.store as unknown as ChatPort);
    const reply = "Ответ с кодом:\n\n```js\nconst x = 1;\n```";
    act(() => {
      h.socket().frame({ event: "delta", text: reply });
      h.socket().frame({ event: "stream_end", text: "" });
    });
    const bubble = () => [...host.querySelectorAll(".timeline-chunk .bubble-row.is-agent")];
    expect(bubble()).toHaveLength(1);
    const [element] = bubble();
    const code = element.querySelector(".md-code");
    expect(element.getAttribute("data-message-id")).toMatch(/^-/);

    const stored = h.server.store("assistant", reply);
    act(() => h.socket().frame({ event: "message_persisted", role: "assistant", message_id: stored.id, text: reply }));
    expect(bubble()).toEqual([element]);
    expect(element.getAttribute("data-message-id")).toBe(String(stored.id));
    expect(element.querySelector(".md-code")).toBe(code);

    await act(async () => {
      h.socket().frame({ event: "turn_end" });
      await flush();
    });
    expect(h.server.historyCalls).toBeGreaterThan(0);
    expect(h.store.getState().messages.map((m) => m.id)).toEqual([question.id, stored.id]);
    expect(bubble()).toEqual([element]);
    expect(element.querySelector(".md-code")).toBe(code);
    h.store.destroy();
  });
});

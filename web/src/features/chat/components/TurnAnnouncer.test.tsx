// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { SmallStore } from "../../../lib/small-store";
import type { ChatMessage } from "../messages/message";
import type { PendingAsk } from "../session/state";
import type { ChatPort } from "../view/port";
import { finishedReply, SPOKEN_LIMIT, spokenText, TurnAnnouncer } from "./TurnAnnouncer";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const msg = (id: number, role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage =>
  ({ id, role, content, channel: "chat", user_id: role === "user" ? 5 : 0, agent_id: 1, created_at: "2026-01-01T10:00:00Z", attachments: null, tool_calls: null, tool_call_id: null, tool_name: null, reasoning: null, ...extra }) as ChatMessage;

interface S {
  agentBusy: boolean;
  sortedMessages: ChatMessage[];
  pendingAsk: PendingAsk | null;
}

let cleanup: (() => void) | null = null;
afterEach(() => cleanup?.());

function mount(initial: Partial<S> = {}) {
  const store = new SmallStore<S>({ agentBusy: false, sortedMessages: [], pendingAsk: null, ...initial });
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<TurnAnnouncer store={store as unknown as ChatPort} />));
  const region = host.querySelector(".turn-said")!;
  // What the region said: its text after every change a screen reader would hear.
  const heard: string[] = [];
  const observer = new MutationObserver(() => heard.push(region.textContent ?? ""));
  observer.observe(region, { subtree: true, childList: true, characterData: true });
  const set = async (patch: Partial<S>) => {
    act(() => store.set(patch));
    await new Promise((r) => setTimeout(r, 0));
  };
  cleanup = () => {
    observer.disconnect();
    act(() => root.unmount());
    host.remove();
  };
  return { store, region, heard, set };
}

const history = [msg(1, "user", "привет"), msg(2, "assistant", "здравствуйте")];

describe("the finished turn for a screen reader", () => {
  it("is a polite live region that says the history already there nothing", () => {
    const { region } = mount({ sortedMessages: history });
    expect(region.getAttribute("aria-live")).toBe("polite");
    expect(region.textContent).toBe("");
  });

  it("says the reply once when the turn ends, not its streamed deltas; the same words again are a new paragraph", async () => {
    const { store, region, heard, set } = mount({ sortedMessages: history });
    let list = history;
    for (const reply of ["Готово: **два** файла", "Готово: **два** файла"]) {
      list = [...list, msg(list.length + 1, "user", "ещё")];
      await set({ sortedMessages: list, agentBusy: true });
      for (let i = 0; i < 20; i++) await set({ agentBusy: true }); // deltas go to the live turn, not here
      const before = region.querySelector("p");
      list = [...list, msg(list.length + 1, "assistant", reply)];
      await set({ sortedMessages: list, agentBusy: false });
      expect(region.querySelector("p")).not.toBe(before);
      expect(store.getState().agentBusy).toBe(false);
    }
    expect(heard).toEqual(["Готово: два файла", "Готово: два файла"]);
  });

  it("waits for a reply that comes after the turn (over HTTP, by the merge) and says its server copy no more", async () => {
    const { heard, set } = mount({ sortedMessages: history });
    const asked = [...history, msg(3, "user", "вопрос")];
    await set({ sortedMessages: asked, agentBusy: true });
    await set({ agentBusy: false });
    expect(heard).toEqual([]);
    const local = [...asked, msg(-7, "assistant", "ответ", { client_temp_id: "t7" })];
    await set({ sortedMessages: local });
    await set({ sortedMessages: [...asked, msg(4, "assistant", "ответ")] });
    expect(heard).toEqual(["ответ"]);
  });

  it("a turn that ends without a reply says nothing; the next turn's reply is said", async () => {
    const { heard, set } = mount({ sortedMessages: history });
    const first = [...history, msg(3, "user", "раз")];
    await set({ sortedMessages: first, agentBusy: true });
    await set({ agentBusy: false });
    const second = [...first, msg(4, "user", "два")];
    await set({ sortedMessages: second, agentBusy: true });
    await set({ sortedMessages: [...second, msg(5, "assistant", "ответ на два")], agentBusy: false });
    expect(heard).toEqual(["ответ на два"]);
  });

  it("says the agent's question once, and not the message that carries it", async () => {
    const carrier = msg(4, "assistant", "скрыто", { tool_calls: '[{"name":"ask_user","id":"q1"}]' });
    const { heard, set } = mount({ sortedMessages: history });
    const asked = [...history, msg(3, "user", "сделай")];
    await set({ sortedMessages: asked, agentBusy: true });
    const ask = { call_id: "q1", question: "Какой *формат*?", buttons: ["PDF"] };
    await set({ sortedMessages: [...asked, carrier], pendingAsk: ask, agentBusy: false });
    await set({ pendingAsk: { ...ask } });
    expect(heard).toEqual(["Какой формат?"]);
  });

  it("a turn running when the view opens is said when it ends", async () => {
    const asked = [...history, msg(3, "user", "долгий")];
    const { heard, set } = mount({ sortedMessages: asked, agentBusy: true });
    await set({ sortedMessages: [...asked, msg(4, "assistant", "наконец")], agentBusy: false });
    expect(heard).toEqual(["наконец"]);
  });
});

describe("the reply a turn ends with", () => {
  it.each<[string, ChatMessage[], string | null, number | null]>([
    ["the last reply after the user", [msg(1, "user", "a"), msg(2, "assistant", "b"), msg(3, "assistant", "c")], null, 3],
    ["none after the user's last message", [msg(1, "assistant", "b"), msg(2, "user", "a")], null, null],
    ["tool blocks and dividers are passed over", [msg(1, "user", "a"), msg(2, "assistant", "b"), msg(3, "tool_iteration", '{"entries":[]}'), msg(4, "interrupted", "")], null, 2],
    ["hidden roles are passed over", [msg(1, "user", "a"), msg(2, "assistant", "b"), msg(3, "tool", "x"), msg(4, "system", "y")], null, 2],
    ["the pending question's carrier is hidden", [msg(1, "user", "a"), msg(2, "assistant", "q", { tool_calls: '[{"name":"ask_user","id":"q1"}]' })], "q1", null],
    ["an empty list", [], null, null],
  ])("%s", (_, list, askId, want) => {
    expect(finishedReply(list, askId)?.id ?? null).toBe(want);
  });
});

describe("a reply as said", () => {
  it.each([
    ["**жирный** и `код`", "жирный и код"],
    ["# Заголовок\n\n- раз\n- два", "Заголовок раз два"],
    ['<img src=x onerror="window.__said=1">текст<script>window.__said=2</script>', "текст"],
    ["[ссылка](javascript:alert(1))", "ссылка"],
    ["```js\nlet a = 1;\n```", "let a = 1;"],
    ["", ""],
  ])("%j as %j", (markdown, want) => {
    expect(spokenText(markdown)).toContain(want);
    expect((window as { __said?: number }).__said).toBeUndefined();
  });
});

describe("a long reply as said", () => {
  it("is said up to the limit, with …", () => {
    const said = spokenText("а".repeat(SPOKEN_LIMIT * 3));
    expect(said).toBe(`${"а".repeat(SPOKEN_LIMIT)}…`);
  });

  it("is not cut inside a character of two code units", () => {
    const said = spokenText(`${"а".repeat(SPOKEN_LIMIT - 1)}😀${"б".repeat(10)}`);
    expect(said).toBe(`${"а".repeat(SPOKEN_LIMIT - 1)}…`);
  });

  it.each([SPOKEN_LIMIT - 1, SPOKEN_LIMIT])("a reply of %i characters is said whole", (n) => {
    expect(spokenText("я".repeat(n))).toBe("я".repeat(n));
  });
});

import { createRoot } from "react-dom/client";
import "./src/styles.css";
import { ChatView } from "./src/features/chat/components/ChatView";
import { ChatViewModel } from "./src/features/chat/view/chat-view-model";
import { SmallStore } from "./src/lib/small-store";
import { Notifications } from "./src/components/ui/Notifications";

const now = Date.now();
const iso = (i: number) => new Date(now - (100 - i) * 60000).toISOString();
const msgs: any[] = [];
let id = 1;
for (let i = 0; i < 6; i++) {
  msgs.push({ id: id++, role: "user", user_id: 2, content: `Вопрос номер ${i}: как дела?`, created_at: iso(i), channel: "chat", attachments: i === 2 ? [{ filename: "отчёт.pdf", mime_type: "application/pdf", size: 123456, path: "uploads/отчёт.pdf" }] : null });
  msgs.push({ id: id++, role: "assistant", user_id: 0, content: i === 3 ? "Вот таблица:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```python\nfor i in range(10):\n    print(i)  # очень длинная строка кода, которая должна прокручиваться горизонтально внутри блока, а не ломать раскладку\n```" : `Ответ ${i}. **Жирный** и [ссылка](https://example.com).`, reasoning: i === 1 ? "думаю..." : null, created_at: iso(i), channel: "chat" });
}
msgs.push({ id: id++, role: "tool_iteration", content: JSON.stringify({ title: "Чтение файлов", entries: [{ tool: "read_file", status: "completed", took: "1.5s", args_preview: "README.md" }, { tool: "grep", status: "error", took: "500ms", args_preview: "TODO", detail: "no such dir" }] }), created_at: iso(50), channel: "chat" });
msgs.push({ id: id++, role: "assistant", content: "Модель вернула ошибку", turn_failed: true, error_detail: "provider error 502", created_at: iso(51), channel: "chat" });
msgs.push({ id: id++, role: "user", user_id: 2, content: "моё неотправленное", delivery_failed: true, created_at: iso(52), channel: "chat" });
const storeState: any = {
  messages: msgs, sortedMessages: msgs, connected: true, restMode: false, streamingText: "Стримлю ответ с `кодом`...", streamingReasoning: "Размышляю о задаче", isThinking: false, thinkingAgentName: "",
  activeToolEntries: [{ tool: "list_dir", status: "running", args_preview: "/src" }, { tool: "read_file", status: "completed", took: "20ms", args_preview: "a.txt" }],
  extractionActive: false, extractionCount: 3, pendingAsk: { call_id: "c", question: "Какой формат отчёта выбрать?", buttons: ["PDF", "Markdown", "Таблица"] },
  activeSubagents: new Map([["sub-a", { task_id: "sub-a", prompt_preview: "Собрать данные", status: "running", started_at: 0, profile_name: "researcher" }]]), subagentPanelVisible: true,
  activeSkillRuns: [], error: "", tokensUsed: 18432, tokensMax: 128000, agentPhase: "thinking", retryMessage: "", stopInFlight: false, agentBusy: location.hash.includes("busy"), activeSubagentCount: 1, oldestServerId: 1, connectionNotice: location.hash.includes("busy") ? "" : "Нет соединения с сервером — повтор через 4 с",
};
class FakeStore extends SmallStore<any> {
  setMessages() {} prependMessages() {} async fetchAndMerge() {} connectWS() {} sendMessage() { return true; } async sendREST() { return true; }
  stopAgent() { return true; } answerAskUser() {} resetState() {} initTokens() {} setError() {} isWsOpen() { return true; } destroy() {}
}
const agents = [{ id: 1, name: "Ассистент", soul_name: "Мира" }, { id: 2, name: "Аналитик", soul_name: "Орион" }];
const model = new ChatViewModel({
  api: {
    agentsList: async () => agents, agentMessages: async () => [], agentModels: async () => [{ id: 1, name: "gpt", display_name: "GPT-5", provider_id: 1, context_window: 1 }, { id: 2, name: "claude", display_name: "Claude", provider_id: 2, context_window: 1 }],
    setAgentModels: async () => ({}), agentCommands: async () => [{ name: "/help", description: "Справка" }, { name: "/history", description: "История" }], upload: async () => { throw new Error("x"); }, topicBreak: async () => ({}),
  },
  createStore: () => new FakeStore(storeState) as any,
  stores: { fillFrom: () => {}, loadTodosIfNeeded: () => {} },
  draftScope: "s", storage: () => localStorage, notify: () => {}, queryAgent: () => null,
});
(model as any).deps.api.agentMessages = async () => msgs;
void model.start();
createRoot(document.getElementById("app")!).render(<><ChatView model={model} lostSignInText="Сессия завершена" me={{ id: 2, name: "demo" }} openServerPage={() => {}} /><Notifications /></>);

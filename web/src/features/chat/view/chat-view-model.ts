// The chat view's controller: the agent list and the selected agent with its store, history
// and models; the input with its drafts; attachments, commands and sending; the side panel.
// Plain TypeScript, read by the components through `view` (a small store).
import type { Agent } from "../../../lib/api/operations";
import type { NoticeKind } from "../../../lib/notifications";
import { SmallStore } from "../../../lib/small-store";
import type { ViewApi } from "../chat-api";
import type { PageStores } from "../session/chat-store";
import type { Attachment, ChatMessage } from "../messages/message";
import { acceptFiles, REST_ATTACHMENTS } from "./attachments";
import { ChatSend } from "./chat-send";
import { CopyController } from "./copy-controller";
import { DraftTracker, Drafts, type StorageSource } from "./drafts";
import type { ChatPort } from "./port";
import { ScrollController } from "./scroll-controller";
import { agentLabel, initialViewState, type AgentCommand, type PanelKind, type ThinkingLevel, type ViewState } from "./view-state";

export const HISTORY_PAGE = 50;
export const DEFAULT_CONTEXT = 128_000;
const errorText = (err: unknown, fallback: string) => (err instanceof Error && err.message ? err.message : fallback);
const status = (err: unknown) => (err as { status?: unknown })?.status;

export interface ChatViewDeps {
  api: ViewApi;
  createStore: (agentId: number, label: string) => ChatPort;
  stores: Pick<PageStores, "fillFrom" | "loadTodosIfNeeded">;
  draftScope: string;
  storage: StorageSource;
  notify: (kind: NoticeKind, text: string) => void;
  queryAgent: () => number | null;
  now?: () => number;
  nextFrame?: (fn: () => void) => unknown;
  sleep?: (ms: number) => Promise<void>;
}

export const THINKING_LEVELS: { value: ThinkingLevel; label: string; short: string; description: string }[] = [
  { value: "off", label: "Выключено", short: "Выкл", description: "Быстрые ответы, temp 0.7" },
  { value: "standard", label: "Стандартный", short: "Стд", description: "Баланс, temp 0.5" },
  { value: "deep", label: "Глубокий", short: "Глуб", description: "Максимум качества, temp 0.3" },
];

const levelOf = (a: Agent | undefined): ThinkingLevel =>
  THINKING_LEVELS.some((l) => l.value === a?.thinking_level) ? (a!.thinking_level as ThinkingLevel) : "standard";

export class ChatViewModel {
  readonly view = new SmallStore<ViewState>(initialViewState());
  readonly drafts: Drafts;
  readonly tracker: DraftTracker;
  readonly send: ChatSend;
  readonly scroll: ScrollController;
  readonly copy = new CopyController();
  composing = false;
  private switchCounter = 0;
  private abort: AbortController | null = null;
  private ended = false;
  private inputFocus: (() => void) | null = null;

  constructor(private readonly deps: ChatViewDeps) {
    const now = deps.now ?? Date.now;
    this.drafts = new Drafts(deps.storage, deps.draftScope, now);
    this.tracker = new DraftTracker({
      drafts: this.drafts,
      agent: () => this.state.selectedAgent,
      input: () => this.state.input,
      composing: () => this.composing,
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    });
    this.send = new ChatSend({
      store: () => this.state.store,
      agent: () => this.state.selectedAgent,
      input: () => this.state.input,
      setInput: (t) => this.writeInput(t, false),
      composing: () => this.composing,
      endComposition: () => (this.composing = false),
      attachmentsWaiting: () => this.state.attachments.length,
      upload: () => this.uploadAttachments(),
      clearAttachments: () => this.clearAttachments(),
      saveDraft: (a, t) => this.drafts.save(a, t),
      stick: () => this.scroll.stickToBottom(),
      notify: deps.notify,
      sleep: deps.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms))),
      sending: { get: () => this.state.sending, set: (sending) => this.view.set({ sending }) },
    });
    this.scroll = new ScrollController({
      now: performance.now.bind(performance),
      nextFrame: deps.nextFrame ?? ((fn) => requestAnimationFrame(fn)),
      canLoadMore: () => this.state.moreHistory && !this.state.loadingMore && !this.state.historyLoading,
      loadMore: () => void this.loadMore(),
    });
  }

  get state(): ViewState {
    return this.view.getState();
  }

  get selectedAgentRecord(): Agent | undefined {
    return this.state.agents.find((a) => a.id === this.state.selectedAgent);
  }

  setInputFocus(fn: (() => void) | null): void {
    this.inputFocus = fn;
  }

  // Start of the view: old drafts go, the agents load, the first agent is selected.
  async start(): Promise<void> {
    this.drafts.purge();
    try {
      const agents = await this.deps.api.agentsList();
      if (this.ended) return;
      this.view.set({ agents });
      if (this.state.agents.length > 0) this.init();
    } catch (err) {
      if (this.ended) return;
      if (status(err) === 401) this.view.set({ signedOut: true });
      else this.view.set({ loadError: errorText(err, "Failed to load agents") });
    } finally {
      if (!this.ended) this.view.set({ loading: false });
    }
  }

  private init(): void {
    const ids = new Set(this.state.agents.map((a) => a.id));
    const query = this.deps.queryAgent();
    const stored = this.drafts.storedAgent();
    const first = query !== null && ids.has(query) ? query : stored !== null && ids.has(stored) ? stored : this.state.agents[0].id;
    void this.switchTo(first);
  }

  async switchTo(agentId: number): Promise<void> {
    if (this.ended) return;
    const s = this.state;
    if (s.selectedAgent === agentId) {
      if (this.tracker.flush()) this.tracker.forgetRestored();
      return;
    }
    const n = ++this.switchCounter;
    this.abort?.abort();
    const abort = (this.abort = new AbortController());
    if (!this.composing) this.tracker.flush();
    this.tracker.cancel();
    if (!this.composing) this.drafts.save(s.selectedAgent, s.input);
    this.send.dropResendCorrelation();

    const agent = s.agents.find((a) => a.id === agentId);
    const label = agentLabel(agent);
    const draft = this.drafts.load(agentId);
    this.tracker.restoredWith(agentId, draft);
    this.drafts.storeAgent(agentId);
    const old = s.store;
    old?.resetState();
    old?.destroy();
    const store = this.deps.createStore(agentId, label);
    this.view.set({
      selectedAgent: agentId,
      store,
      input: draft,
      inputVersion: s.inputVersion + 1,
      thinkingLevel: levelOf(agent),
      panel: s.panel === "reasoning" ? null : s.panel,
      reasoningId: null,
      agentModels: [],
      modelsLoaded: false,
      moreHistory: false,
      commands: [],
      attachments: [],
    });
    this.scroll.stickToBottom();
    this.deps.stores.loadTodosIfNeeded(agentId);
    void this.loadCommands(agentId, n);

    const history = this.loadHistory(store, agentId, abort.signal);
    let used = 0;
    let max = DEFAULT_CONTEXT;
    try {
      const list = await this.deps.api.agentModels(agentId);
      if (n !== this.switchCounter || abort.signal.aborted) return;
      const selected = agent?.default_model_id ?? null;
      const model = list.find((m) => m.id === selected);
      if ((agent?.last_tokens_max ?? 0) > 0) {
        max = agent!.last_tokens_max!;
        used = agent!.last_tokens_used ?? 0;
      } else if ((agent?.context_max_tokens ?? 0) > 0) max = agent!.context_max_tokens!;
      else if ((model?.context_window ?? 0) > 0) max = model!.context_window;
      this.view.set({ agentModels: list, modelsLoaded: true, selectedModelId: selected, confirmedModelId: selected });
    } catch {
      if (n !== this.switchCounter || abort.signal.aborted) return;
      this.view.set({ agentModels: [], modelsLoaded: false, selectedModelId: null, confirmedModelId: null });
    }
    await history;
    if (n !== this.switchCounter || abort.signal.aborted) return;
    store.initTokens(used, max);
    store.connectWS();
  }

  private async loadHistory(store: ChatPort, agentId: number, signal: AbortSignal): Promise<void> {
    this.view.set({ historyLoading: true });
    try {
      const list = await this.deps.api.agentMessages(agentId, { limit: HISTORY_PAGE });
      if (signal.aborted) return;
      store.setMessages(list);
      this.deps.stores.fillFrom(list as unknown as ChatMessage[], store.getState().messages);
      this.view.set({ moreHistory: list.length >= HISTORY_PAGE });
    } catch {
      if (signal.aborted) return;
      store.setMessages([]);
      this.view.set({ moreHistory: false });
    } finally {
      if (!signal.aborted) this.view.set({ historyLoading: false });
    }
  }

  async loadMore(): Promise<void> {
    const s = this.state;
    const store = s.store;
    const agent = s.selectedAgent;
    if (agent === null || !store || s.loadingMore || !s.moreHistory) return;
    const before = store.getState().oldestServerId;
    if (before === null) return;
    this.view.set({ loadingMore: true });
    try {
      const list = await this.deps.api.agentMessages(agent, { limit: HISTORY_PAGE, before });
      if (this.state.store !== store) return;
      if (list.length === 0) {
        this.view.set({ moreHistory: false });
        return;
      }
      this.scroll.beforePrepend();
      store.prependMessages(list);
      this.deps.stores.fillFrom(list as unknown as ChatMessage[], store.getState().messages);
      this.view.set({ moreHistory: list.length >= HISTORY_PAGE });
    } catch {
      // the next scroll to the top asks again
    } finally {
      if (this.state.store === store) this.view.set({ loadingMore: false });
    }
  }

  private async loadCommands(agentId: number, n: number): Promise<void> {
    let commands: AgentCommand[] = [];
    try {
      commands = await this.deps.api.agentCommands(agentId);
    } catch {
      commands = [];
    }
    if (n === this.switchCounter) this.view.set({ commands });
  }

  async handleModelSwitch(modelId: number | null): Promise<void> {
    const agent = this.state.selectedAgent;
    if (agent === null) return;
    this.view.set({ selectedModelId: modelId });
    try {
      await this.deps.api.setAgentModels(agent, this.state.agentModels.map((m) => m.id), modelId);
      this.view.set({ confirmedModelId: modelId });
    } catch (err) {
      if (this.state.selectedModelId === modelId) this.view.set({ selectedModelId: this.state.confirmedModelId });
      this.deps.notify("error", errorText(err, "Не удалось сохранить выбранную модель"));
    }
  }

  // The user typed.
  onInput(text: string): void {
    this.view.set({ input: text });
    this.tracker.track();
  }

  onCompositionSettled(): void {
    this.composing = false;
    this.tracker.track();
  }

  // The view writes the input; `external` treats it as a change of the draft.
  private writeInput(text: string, external: boolean): void {
    this.view.set({ input: text, inputVersion: this.state.inputVersion + 1 });
    if (external) this.tracker.external();
  }

  notifyExternalTextChange(text: string): void {
    this.writeInput(text, true);
  }

  resend(text: string, clientTempId: string | undefined): void {
    this.composing = false;
    this.writeInput(text, true);
    this.send.setPendingResendTempId(clientTempId ?? null);
    this.inputFocus?.();
    this.deps.notify("info", "Сообщение перенесено в поле ввода");
  }

  insertText(text: string): void {
    const input = this.state.input;
    this.writeInput(input === "" ? text : `${input} ${text}`, true);
    this.inputFocus?.();
  }

  async stop(): Promise<void> {
    const store = this.state.store;
    if (store && !(await store.stopAgent())) this.deps.notify("error", "Не удалось отправить команду остановки.");
  }

  addFiles(files: File[]): void {
    const s = this.state;
    if (s.sending) return;
    if (s.store?.getState().restMode) {
      this.deps.notify("warning", REST_ATTACHMENTS);
      return;
    }
    const { added, errors } = acceptFiles(s.attachments.map((a) => a.file), files);
    for (const e of errors) this.deps.notify("error", e);
    if (added.length === 0) return;
    const fresh = added.map((file) => ({ file, preview: file.type.startsWith("image/") ? URL.createObjectURL(file) : null }));
    this.view.set({ attachments: [...s.attachments, ...fresh] });
  }

  removeFile(index: number): void {
    const list = this.state.attachments.slice();
    const [gone] = list.splice(index, 1);
    if (gone?.preview) URL.revokeObjectURL(gone.preview);
    this.view.set({ attachments: list });
  }

  clearAttachments(): void {
    for (const a of this.state.attachments) if (a.preview) URL.revokeObjectURL(a.preview);
    this.view.set({ attachments: [] });
  }

  async uploadAttachments(): Promise<Attachment[] | null> {
    const { attachments, selectedAgent } = this.state;
    if (attachments.length === 0 || selectedAgent === null) return [];
    this.view.set({ uploading: true });
    try {
      const out: Attachment[] = [];
      for (const a of attachments) {
        const r = await this.deps.api.upload(selectedAgent, a.file);
        out.push({ filename: r.filename, mime_type: r.mime_type, size: r.size, file_id: r.id, path: r.path });
      }
      return out;
    } catch (err) {
      this.deps.notify("error", errorText(err, "Ошибка загрузки файла"));
      return null;
    } finally {
      this.view.set({ uploading: false });
    }
  }

  setThinkingLevel(level: ThinkingLevel): void {
    this.view.set({ thinkingLevel: level });
  }

  // Opening the open panel closes it; another replaces it.
  togglePanel(panel: Exclude<PanelKind, "reasoning">, dataPath: string | null = null): void {
    const s = this.state;
    if (s.panel === panel && dataPath === null) this.view.set({ panel: null, dataPath: null });
    else this.view.set({ panel, reasoningId: null, dataPath });
  }

  toggleReasoning(messageId: number): void {
    const s = this.state;
    if (s.panel === "reasoning" && s.reasoningId === messageId) this.view.set({ panel: null, reasoningId: null });
    else this.view.set({ panel: "reasoning", reasoningId: messageId });
  }

  closePanel(): void {
    this.view.set({ panel: null, reasoningId: null, dataPath: null });
  }

  skipTopicKey(agent: number): string {
    return `quillmere_skip_topic_break_${agent}`;
  }

  // New topic: the server archives the context; the list is merged with the fresh history.
  async newTopic(): Promise<boolean> {
    const { selectedAgent: agent, store } = this.state;
    if (agent === null || !store) return false;
    try {
      await this.deps.api.topicBreak(agent);
      if (this.state.store !== store) return true;
      await store.fetchAndMerge();
      this.scroll.stickToBottom();
      this.view.set({ thinkingLevel: levelOf(this.selectedAgentRecord) });
      return true;
    } catch (err) {
      this.deps.notify("error", errorText(err, "Не удалось начать новую тему"));
      return false;
    }
  }

  // The page is going away: a draft save that is waiting is done now (not during a composition,
  // whose text is not final).
  flushDraft(): void {
    if (this.ended) return;
    if (this.tracker.flush()) this.tracker.forgetRestored();
  }

  destroy(): void {
    this.ended = true;
    this.abort?.abort();
    this.tracker.destroy();
    this.send.destroy();
    this.copy.destroy();
    const store = this.state.store;
    store?.resetState();
    store?.destroy();
    this.clearAttachments();
  }
}

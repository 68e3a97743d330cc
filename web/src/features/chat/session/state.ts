// The state of one conversation with one agent as the chat view reads it, its constants, and
// the values derived from it.
import type { ChatMessage } from "../messages/message";

export const WS_BASE_DELAY = 1_000;
export const WS_MAX_DELAY = 30_000;
export const WS_MAX_RECONNECT = 10;
export const WS_MAX_RECONNECT_NEVER_CONNECTED = 3;
export const REST_WS_RETRY_MS = 60_000;
export const REST_POLL_INTERVAL_MS = 2_500;
export const REST_POLL_MAX_INTERVAL_MS = 10_000;
export const REST_POLL_TIMEOUT_MS = 300_000;
export const REASONING_BUFFER_CAP = 256 * 1024;
export const WATCHDOG_INTERVAL_MS = 5_000;
export const WATCHDOG_TIMEOUT_MS = 90_000;
export const WATCHDOG_HARD_TIMEOUT_MS = 300_000;
export const HISTORY_PAGE = 50;
export const EXTRACTION_SHOW_MS = 4_000;
export const SUBAGENT_HIDE_MS = 5_000;

export type AgentPhase = "idle" | "thinking" | "running_tool" | "retrying" | "unresponsive";

// How the chat reaches the server: "open" socket; "connecting" (ticket, then socket);
// "reconnecting" (the socket is down and a retry is scheduled); "rest" (REST mode); "closed"
// (nothing scheduled: a failed ticket waits for the next send, agent switch or visibility change).
export type ConnectionState = "open" | "connecting" | "reconnecting" | "rest" | "closed";

export interface ToolEntry {
  tool: string;
  call_id: string;
  args_preview: string;
  args_full: string;
  status: string; // "running", "completed", "error" or another text from the server
  took: string;
  detail: string;
  started_at: string;
  completed_at: string;
  is_async: boolean;
  task_id: string;
}

export interface SubagentEntry {
  task_id: string;
  prompt_preview: string;
  status: string; // "running", "completed", "failed", "cancelled"
  started_at: number; // milliseconds
  profile_name: string;
}

export interface SkillRun {
  id: string;
  name: string;
  goal: string;
  startedAt: number;
}

export interface PendingAsk {
  call_id: string;
  question: string;
  buttons: string[];
}

export interface ChatState {
  agentId: number | null;
  agentName: string;
  messages: ChatMessage[];
  sortedMessages: ChatMessage[];
  oldestServerId: number | null;
  connected: boolean;
  restMode: boolean;
  streamingText: string;
  streamingReasoning: string;
  isThinking: boolean;
  thinkingAgentName: string;
  activeToolEntries: ToolEntry[];
  extractionActive: boolean;
  extractionCount: number;
  pendingAsk: PendingAsk | null;
  activeSubagents: ReadonlyMap<string, SubagentEntry>;
  subagentPanelVisible: boolean;
  activeSkillRuns: SkillRun[];
  error: string;
  waitingForAgent: boolean;
  tokensUsed: number;
  tokensMax: number;
  agentPhase: AgentPhase;
  lastErrorText: string;
  retryMessage: string;
  lastBackendActivityAt: number;
  stopInFlight: boolean;
  activeTurnId: string | null;
  // Derived.
  agentBusy: boolean;
  activeSubagentCount: number;
  // The connection as the user should see it.
  connection: ConnectionState;
  retryInSeconds: number; // seconds until the next socket attempt while one is scheduled, else 0
  connectionNotice: string; // the one quiet line of the chat view; empty while the socket is open
}

export type StoredState = Omit<
  ChatState,
  "sortedMessages" | "oldestServerId" | "agentBusy" | "activeSubagentCount" | "connectionNotice"
>;

export function initialState(now: number): StoredState {
  return {
    agentId: null,
    agentName: "",
    messages: [],
    connected: false,
    restMode: false,
    streamingText: "",
    streamingReasoning: "",
    isThinking: false,
    thinkingAgentName: "",
    activeToolEntries: [],
    extractionActive: false,
    extractionCount: 0,
    pendingAsk: null,
    activeSubagents: new Map(),
    subagentPanelVisible: true,
    activeSkillRuns: [],
    error: "",
    waitingForAgent: false,
    tokensUsed: 0,
    tokensMax: 0,
    agentPhase: "idle",
    lastErrorText: "",
    retryMessage: "",
    lastBackendActivityAt: now,
    stopInFlight: false,
    activeTurnId: null,
    connection: "closed",
    retryInSeconds: 0,
  };
}

export const hasRunningTool = (s: Pick<StoredState, "activeToolEntries">): boolean =>
  s.activeToolEntries.some((t) => t.status === "running");

export const isAgentBusy = (s: StoredState): boolean =>
  s.waitingForAgent || s.isThinking || s.streamingText !== "" || s.streamingReasoning !== "" || hasRunningTool(s);

export const NOTICE_REST = "Работаем через HTTP";
export const noticeRetry = (seconds: number): string => `Нет соединения с сервером — повтор через ${seconds} с`;

export function connectionNotice(s: Pick<StoredState, "connection" | "retryInSeconds">): string {
  if (s.connection === "rest") return NOTICE_REST;
  if (s.connection === "reconnecting") return noticeRetry(s.retryInSeconds);
  return "";
}

// The values that end the live turn. `clearAsk` also drops a pending question.
export function finalisedTurn(clearAsk: boolean): Partial<StoredState> {
  return {
    waitingForAgent: false,
    isThinking: false,
    thinkingAgentName: "",
    retryMessage: "",
    lastErrorText: "",
    error: "",
    agentPhase: "idle",
    activeSkillRuns: [],
    streamingText: "",
    streamingReasoning: "",
    activeToolEntries: [],
    stopInFlight: false,
    activeTurnId: null,
    ...(clearAsk ? { pendingAsk: null } : {}),
  };
}

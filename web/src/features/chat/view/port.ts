// What the chat view reads from and asks of the conversation store of one agent.
import type { Attachment, ChatMessage } from "../messages/message";
import type { ToolEntry } from "../timeline-items";

export interface PendingAsk {
  call_id: string;
  question: string;
  buttons: string[];
}

export interface SubagentEntry {
  task_id: string;
  prompt_preview: string;
  status: string;
  started_at: number;
  profile_name: string;
}

export interface SkillRun {
  id: string;
  name: string;
  goal: string;
  startedAt: number;
}

export interface ChatViewState {
  messages: ChatMessage[];
  sortedMessages: ChatMessage[];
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
  tokensUsed: number;
  tokensMax: number;
  agentPhase: string;
  retryMessage: string;
  stopInFlight: boolean;
  agentBusy: boolean;
  activeSubagentCount: number;
  oldestServerId: number | null;
  connectionNotice: string;
}

export interface ChatPort {
  subscribe(fn: () => void): () => void;
  getState(): ChatViewState;
  setMessages(list: ChatMessage[] | Record<string, unknown>[]): void;
  prependMessages(list: ChatMessage[] | Record<string, unknown>[]): void;
  fetchAndMerge(): Promise<void>;
  connectWS(): unknown;
  sendMessage(text: string, attachments: Attachment[], resendTempId?: string): boolean | undefined;
  sendREST(text: string, resendTempId?: string): Promise<boolean>;
  stopAgent(): boolean | Promise<boolean>;
  answerAskUser(text: string): unknown;
  resetState(): void;
  initTokens(used: number, max: number): void;
  setError(text: string): void;
  isWsOpen(): boolean;
  destroy(): void;
}

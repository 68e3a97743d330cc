// What the chat view reads from and asks of the conversation store of one agent.
import type { Attachment, ChatMessage } from "../messages/message";
import type { ChatState } from "../session/state";

// The part of the conversation's state the view reads.
export type ChatViewState = Pick<
  ChatState,
  | "messages"
  | "sortedMessages"
  | "connected"
  | "restMode"
  | "streamingText"
  | "streamingReasoning"
  | "isThinking"
  | "thinkingAgentName"
  | "activeToolEntries"
  | "extractionActive"
  | "extractionCount"
  | "pendingAsk"
  | "activeSubagents"
  | "subagentPanelVisible"
  | "activeSkillRuns"
  | "error"
  | "tokensUsed"
  | "tokensMax"
  | "agentPhase"
  | "retryMessage"
  | "stopInFlight"
  | "agentBusy"
  | "activeSubagentCount"
  | "oldestServerId"
  | "connectionNotice"
>;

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

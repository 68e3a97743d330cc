// What the chat asks of the server: the conversation store's calls (the ticket, the history,
// the REST send, the pending question) and the view's (agents, models, commands, uploads, the
// topic break), and the one wiring of them to the server operations (lib/api reads the
// answers).
import { api, type Agent, type ServerMessage, type UploadedFile } from "../../lib/api/operations";
import type { AgentCommand, AgentModel } from "./view/view-state";

export interface ChatApi {
  getWSTicket(agentId: number): Promise<{ ticket?: unknown }>;
  agentMessages(agentId: number, opts: { limit: number; before?: number }): Promise<ServerMessage[]>;
  chatSend(agentId: number, content: string, chatId?: string): Promise<{ chat_id?: unknown; stop_status?: unknown }>;
  pendingAsk(agentId: number): Promise<{ call_id?: unknown; question?: unknown; options?: unknown }>;
  agentsList(): Promise<Agent[]>;
  agentModels(agent: number): Promise<AgentModel[]>;
  setAgentModels(agent: number, ids: number[], defaultId: number | null): Promise<unknown>;
  agentCommands(agent: number): Promise<AgentCommand[]>;
  upload(agent: number, file: File): Promise<UploadedFile>;
  topicBreak(agent: number): Promise<unknown>;
}

// The store reads its history answers as they come (its tests feed it raw pages).
export type SessionApi = Pick<ChatApi, "getWSTicket" | "chatSend" | "pendingAsk"> & {
  agentMessages(agentId: number, opts: { limit: number }): Promise<unknown>;
};
export type ViewApi = Pick<
  ChatApi,
  "agentsList" | "agentMessages" | "agentModels" | "setAgentModels" | "agentCommands" | "upload" | "topicBreak"
>;

export const serverChatApi: ChatApi = {
  getWSTicket: (agent) => api.getWSTicket(agent),
  agentMessages: (agent, opts) => api.agentMessages(agent, opts),
  chatSend: (agent, content, chatId) => api.chat.send(agent, content, chatId),
  pendingAsk: (agent) => api.pendingAsk(agent),
  agentsList: () => api.agents.list(),
  agentModels: (agent) => api.agentModels.list(agent),
  setAgentModels: (agent, ids, def) => api.agentModels.set(agent, ids, def),
  agentCommands: (agent) => api.agentCommands(agent),
  upload: (agent, file) => api.files.upload(agent, file),
  topicBreak: (agent) => api.topicBreak(agent),
};

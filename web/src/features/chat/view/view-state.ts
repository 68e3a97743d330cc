// The chat view's own state: the agents, the selection with its models, the input and what
// waits to be sent, the open side panel.
import type { Agent } from "../../../lib/api/operations";
import type { ChatPort } from "./port";

export type PanelKind = "favorites" | "todos" | "data" | "reasoning";
export type ThinkingLevel = "off" | "standard" | "deep";

export interface AgentModel {
  id: number;
  name: string;
  display_name: string;
  provider_id: number;
  context_window: number;
}

export interface AgentCommand {
  name: string;
  description: string;
}

export interface PendingFile {
  file: File;
  preview: string | null; // object address of an image's preview
}

export interface ViewState {
  agents: Agent[];
  loading: boolean;
  signedOut: boolean;
  loadError: string;
  selectedAgent: number | null;
  store: ChatPort | null;
  input: string;
  inputVersion: number; // raised when the view itself writes the input
  thinkingLevel: ThinkingLevel;
  panel: PanelKind | null;
  reasoningId: number | null;
  dataPath: string | null;
  agentModels: AgentModel[];
  modelsLoaded: boolean;
  selectedModelId: number | null;
  confirmedModelId: number | null;
  historyLoading: boolean;
  loadingMore: boolean;
  moreHistory: boolean;
  commands: AgentCommand[];
  attachments: PendingFile[];
  uploading: boolean;
  sending: boolean;
}

export const initialViewState = (): ViewState => ({
  agents: [],
  loading: true,
  signedOut: false,
  loadError: "",
  selectedAgent: null,
  store: null,
  input: "",
  inputVersion: 0,
  thinkingLevel: "standard",
  panel: null,
  reasoningId: null,
  dataPath: null,
  agentModels: [],
  modelsLoaded: false,
  selectedModelId: null,
  confirmedModelId: null,
  historyLoading: false,
  loadingMore: false,
  moreHistory: false,
  commands: [],
  attachments: [],
  uploading: false,
  sending: false,
});

export const agentLabel = (a: Agent | null | undefined): string => (a ? (a.soul_name ?? "").trim() || a.name : "Агент");

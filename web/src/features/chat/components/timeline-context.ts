import { createContext, useContext } from "react";
import type { SmallStore } from "../../../lib/small-store";
import type { CopyController } from "../view/copy-controller";
import type { ViewState } from "../view/view-state";

export interface TimelineActions {
  resend(text: string, clientTempId: string | undefined): void;
  toggleReasoning(messageId: number): void;
  openData(path: string): void;
}

export interface TimelineEnv {
  view: SmallStore<ViewState>;
  agent: { id: number; label: string; name?: string; avatar_path?: string }; // name: the record's own, label: as shown
  me: { id: number; name: string };
  actions: TimelineActions;
  copy: CopyController;
}

export const TimelineContext = createContext<TimelineEnv | null>(null);

export function useTimelineEnv(): TimelineEnv {
  const env = useContext(TimelineContext);
  if (!env) throw new Error("timeline environment missing");
  return env;
}

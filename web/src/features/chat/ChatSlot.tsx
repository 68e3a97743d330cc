import { useEffect, useMemo, useState } from "react";
import { notifications } from "../../lib/notifications";
import { pageExit } from "../../lib/page-exit";
import { serverChatApi } from "./chat-api";
import { ChatView, type DataPanelSlot } from "./components/ChatView";
import { createChatStore } from "./session/browser";
import { pageStores } from "./stores";
import { ChatViewModel } from "./view/chat-view-model";
import { browserStorage } from "./view/drafts";

export interface ChatViewProps {
  lostSignInText: string;
  draftScope: string;
  openServerPage: (path: string) => void;
  me: { id: number; name: string };
  dataPanel: DataPanelSlot;
}

function queryAgent(): number | null {
  const v = Number(new URLSearchParams(window.location.search).get("agent") ?? "");
  return Number.isSafeInteger(v) && v > 0 ? v : null;
}

function createModel(draftScope: string, userId: number): ChatViewModel {
  return new ChatViewModel({
    api: serverChatApi,
    createStore: (agentId, label) => {
      const store = createChatStore(() => userId);
      store.setAgent(agentId, label);
      return store;
    },
    stores: pageStores,
    draftScope,
    storage: browserStorage,
    notify: (kind, text) => void notifications.notify(kind, text),
    queryAgent,
  });
}

// The chat of the connected workspace. The view, its stores and its socket live as long as
// the workspace; the draft scope is taken once, when the view is created.
export function ChatSlot({ lostSignInText, draftScope, openServerPage, me, dataPanel }: ChatViewProps) {
  const [model, setModel] = useState<ChatViewModel | null>(null);
  const identity = useMemo(() => ({ id: me.id, name: me.name }), [me.id, me.name]);
  useEffect(() => {
    const m = createModel(draftScope, me.id);
    setModel(m);
    void m.start();
    // The last keystrokes of a draft are written before the page goes away.
    const stopExit = pageExit.on(() => m.flushDraft());
    return () => {
      stopExit();
      m.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!model) return <section className="chat-view" aria-label="Чат" />;
  return <ChatView model={model} lostSignInText={lostSignInText} me={identity} openServerPage={openServerPage} dataPanel={dataPanel} />;
}

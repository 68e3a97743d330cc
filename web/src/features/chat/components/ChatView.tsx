import "../chat.css";
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { useSelect } from "../../../lib/small-store";
import type { ChatViewModel } from "../view/chat-view-model";
import type { ChatPort } from "../view/port";
import { contextMeter } from "../timeline-items";
import { agentLabel } from "../view/view-state";
import { ChatHeader } from "./ChatHeader";
import { Composer } from "./Composer";
import { FavoritesPanel } from "./FavoritesPanel";
import { Markdown } from "../../../components/markdown/lazy";
import { NewTopicDialog } from "./NewTopicDialog";
import { SidePanel } from "./SidePanel";
import { TimelineContext, type TimelineEnv } from "./timeline-context";
import { Timeline } from "./Timeline";
import { TodosPanel } from "./TodosPanel";

const REST_BANNER =
  "Прямое подключение недоступно. Сообщения отправляются через HTTP — ответ появится целиком после завершения генерации, без стриминга. Вложения в этом режиме не доставляются.";

const numbers = new Intl.NumberFormat();

// The side panel's data panel, given to the chat by the application (the chat draws no other
// feature itself).
export interface DataPanelProps {
  agentId: number;
  focusPath: string | null;
  onFocusConsumed: () => void;
  // Filled with the panel's Escape step; the side-panel frame calls it first.
  stepBack: MutableRefObject<(() => boolean) | null>;
}
export type DataPanelSlot = (props: DataPanelProps) => ReactNode;

function Banners({ store }: { store: ChatPort }) {
  const error = useSelect(store, (s) => s.error);
  const rest = useSelect(store, (s) => s.restMode);
  return (
    <>
      {error !== "" && (
        <div className="alert chat-alert" role="alert" tabIndex={0} title={error}>
          {error}
        </div>
      )}
      {rest && (
        <div className="chat-banner" role="note" tabIndex={0} title={REST_BANNER}>
          {REST_BANNER}
        </div>
      )}
    </>
  );
}

function ContextLine({ store }: { store: ChatPort }) {
  const used = useSelect(store, (s) => s.tokensUsed);
  const max = useSelect(store, (s) => s.tokensMax);
  const meter = contextMeter(used, max, (n) => numbers.format(n));
  const notice = useSelect(store, (s) => s.connectionNotice ?? "");
  return (
    <div className="context-line">
      {notice !== "" && (
        <span className="connection-line" role="status">
          {notice}
        </span>
      )}
      <span className="spacer" />
      {meter !== null && <span className="muted">{meter}</span>}
    </div>
  );
}

function NoModels({ model, openServerPage }: { model: ChatViewModel; openServerPage: (path: string) => void }) {
  const show = useSelect(model.view, (s) => s.selectedAgent !== null && s.modelsLoaded && s.agentModels.length === 0);
  const agent = useSelect(model.view, (s) => s.selectedAgent);
  if (!show) return null;
  return (
    <div className="chat-banner">
      Модель агента не настроена на сервере. Выберите модель в настройках агента через веб-интерфейс.{" "}
      <button type="button" className="link-button" onClick={() => openServerPage(`/agents/${agent}/models`)}>
        Открыть настройки в вебе
      </button>
    </div>
  );
}

function Panel({ model, store, dataPanel }: { model: ChatViewModel; store: ChatPort; dataPanel: DataPanelSlot }) {
  const panel = useSelect(model.view, (s) => s.panel);
  const agent = useSelect(model.view, (s) => s.selectedAgent);
  const reasoningId = useSelect(model.view, (s) => s.reasoningId);
  const dataPath = useSelect(model.view, (s) => s.dataPath);
  const dataStepBack = useRef<(() => boolean) | null>(null);
  const dataPathTaken = useCallback(() => model.view.set({ dataPath: null }), [model]);
  const reasoning = useSelect(store, (s) => (reasoningId === null ? null : (s.messages.find((m) => m.id === reasoningId)?.reasoning ?? undefined)));
  // A reasoning panel whose message has left the list closes.
  useEffect(() => {
    if (panel === "reasoning" && reasoning === undefined) model.closePanel();
  }, [panel, reasoning, model]);
  if (!panel || agent === null) return null;
  return (
    <SidePanel
      key={`${panel}:${agent}:${reasoningId}`}
      kind={panel}
      onClose={() => model.closePanel()}
      stepBack={() => dataStepBack.current?.() ?? false}
    >
      {panel === "favorites" && <FavoritesPanel agentId={agent} insert={(t) => model.insertText(t)} />}
      {panel === "todos" && <TodosPanel agentId={agent} />}
      {panel === "data" && dataPanel({ agentId: agent, focusPath: dataPath, onFocusConsumed: dataPathTaken, stepBack: dataStepBack })}
      {panel === "reasoning" &&
        (reasoning && reasoning.trim() !== "" ? <Markdown text={reasoning} /> : <p className="muted">Размышления недоступны для этого сообщения.</p>)}
    </SidePanel>
  );
}

function Conversation({ model, store, me, openServerPage, dataPanel }: { model: ChatViewModel; store: ChatPort; me: TimelineEnv["me"]; openServerPage: (p: string) => void; dataPanel: DataPanelSlot }) {
  const agentId = useSelect(model.view, (s) => s.selectedAgent);
  const agents = useSelect(model.view, (s) => s.agents);
  const [topicOpen, setTopicOpen] = useState(false);
  const record = agents.find((a) => a.id === agentId);
  const env = useMemo<TimelineEnv>(
    () => ({
      view: model.view,
      agent: { id: agentId ?? 0, label: agentLabel(record), name: record?.name ?? "", avatar_path: record?.avatar_path },
      me,
      copy: model.copy,
      actions: {
        resend: (text, id) => model.resend(text, id),
        toggleReasoning: (id) => model.toggleReasoning(id),
        openData: (path) => model.togglePanel("data", path),
      },
    }),
    [model, agentId, record, me],
  );

  const newTopic = () => {
    if (agentId === null) return;
    let skip = false;
    try {
      skip = localStorage.getItem(model.skipTopicKey(agentId)) === "true";
    } catch {
      skip = false;
    }
    if (skip) void model.newTopic();
    else setTopicOpen(true);
  };

  return (
    <TimelineContext.Provider value={env}>
      <div className="chat-main">
        <ChatHeader model={model} store={store} onNewTopic={newTopic} />
        <Banners store={store} />
        <Timeline store={store} scroll={model.scroll} />
        <NoModels model={model} openServerPage={openServerPage} />
        <ContextLine store={store} />
        <Composer model={model} store={store} />
      </div>
      <Panel model={model} store={store} dataPanel={dataPanel} />
      {topicOpen && agentId !== null && (
        <NewTopicDialog
          onClose={() => setTopicOpen(false)}
          onConfirm={async (skipNext) => {
            if (skipNext) {
              try {
                localStorage.setItem(model.skipTopicKey(agentId), "true");
              } catch {
                // ignored
              }
            }
            await model.newTopic();
            setTopicOpen(false);
          }}
        />
      )}
    </TimelineContext.Provider>
  );
}

export function ChatView({ model, lostSignInText, me, openServerPage, dataPanel }: { model: ChatViewModel; lostSignInText: string; me: TimelineEnv["me"]; openServerPage: (p: string) => void; dataPanel: DataPanelSlot }) {
  const loading = useSelect(model.view, (s) => s.loading);
  const signedOut = useSelect(model.view, (s) => s.signedOut);
  const loadError = useSelect(model.view, (s) => s.loadError);
  const store = useSelect(model.view, (s) => s.store);
  if (loading) {
    return (
      <main className="chat-view is-centred" aria-label="Чат">
        <span className="spinner" aria-label="Загрузка" />
      </main>
    );
  }
  if (signedOut) {
    return (
      <main className="chat-view is-centred" aria-label="Чат">
        <p>{lostSignInText}</p>
      </main>
    );
  }
  return (
    <main className="chat-view" aria-label="Чат">
      {loadError !== "" && (
        <div className="alert chat-alert" role="alert">
          {loadError}
        </div>
      )}
      {store ? (
        <Conversation model={model} store={store} me={me} openServerPage={openServerPage} dataPanel={dataPanel} />
      ) : (
        <div className="timeline-empty">
          <p className="empty-title">Начните диалог с агентом</p>
        </div>
      )}
    </main>
  );
}

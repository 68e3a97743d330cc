import { useEffect, useRef, useState } from "react";
import { Avatar } from "../../../components/ui/Avatar";
import { plural } from "../../../lib/format";
import { useSelect } from "../../../lib/small-store";
import { typingName, type ToolEntry } from "../timeline-items";
import type { ChatPort, ChatViewState } from "../view/port";
import { Markdown } from "../../../components/markdown/lazy";
import { agentColor } from "./MessageBubble";
import { useTimelineEnv } from "./timeline-context";

function LiveTool({ e }: { e: ToolEntry }) {
  if (e.status === "running") {
    return (
      <div className="live-tool">
        <span className="dots dots-small" role="img" aria-label="Инструмент выполняется" />
        <span className="tool-name">{e.tool}</span>
        <span className="tool-preview" title={e.args_full || undefined}>{e.args_preview || "— выполняется..."}</span>
      </div>
    );
  }
  return (
    <div className="live-tool">
      <span className={e.status === "error" ? "sign-error" : "sign-ok"}>{e.status === "error" ? "✕" : e.is_async ? "async" : "✓"}</span>
      <span className="tool-name">{e.tool}</span>
      <span className="tool-preview">{e.args_preview}</span>
      {!e.is_async && e.took && <span className="tool-took">{e.took}</span>}
      {e.detail && <span className="tool-preview">{e.detail}</span>}
    </div>
  );
}

const SUB_SIGN: Record<string, string> = { completed: "✓", failed: "✕", cancelled: "—" };

function Subagents({ s }: { s: ChatViewState }) {
  if (!s.subagentPanelVisible || s.activeSubagents.size === 0) return null;
  return (
    <div className={`subagents${s.activeSubagentCount === 0 ? " is-dim" : ""}`}>
      <div className="subagents-head">Подагенты: {s.activeSubagentCount} активно</div>
      {[...s.activeSubagents.values()].map((a) => (
        <div key={a.task_id} className="subagent">
          <span className={`status-dot is-${a.status}`} aria-hidden="true" />
          <code>{a.task_id}</code>
          {a.profile_name && <span title="Имя профиля специалиста">[{a.profile_name}]</span>}
          <span className="tool-preview">{a.prompt_preview}</span>
          {SUB_SIGN[a.status] && <span>{SUB_SIGN[a.status]}</span>}
        </div>
      ))}
    </div>
  );
}

// The reasoning of the streamed reply: open while the reply streams, unless the user folds it.
function StreamedReasoning({ text }: { text: string }) {
  const [folded, setFolded] = useState(false);
  return (
    <details className="live-reasoning" open={!folded} onToggle={(e) => setFolded(!(e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Размышления</summary>
      <div className="reasoning-text">{text}</div>
    </details>
  );
}

// A field with the focus and text in it: the user is writing there.
const typingIn = (e: Element | null): boolean =>
  ((e instanceof HTMLTextAreaElement || e instanceof HTMLInputElement) && !["checkbox", "radio", "button", "submit"].includes(e.type) && e.value !== "") ||
  (e instanceof HTMLElement && e.isContentEditable);

function Ask({ store, s }: { store: ChatPort; s: ChatViewState }) {
  const ask = s.pendingAsk;
  const first = useRef<HTMLButtonElement>(null);
  // The question takes the focus, unless the user is typing: the input stays editable while
  // the agent works, and keys meant for a field holding text must not land on an answer button.
  useEffect(() => {
    if (!typingIn(document.activeElement)) first.current?.focus({ preventScroll: true });
  }, [ask?.call_id]);
  if (!ask) return null;
  return (
    <div className="ask" role="group" aria-label="Вопрос агента">
      <Markdown text={ask.question} />
      {ask.buttons.length > 0 && (
        <div className="ask-buttons">
          {ask.buttons.map((b, i) => (
            <button key={b} ref={i === 0 ? first : undefined} type="button" className="button" disabled={!s.connected} onClick={() => store.answerAskUser(b)}>
              {b}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The agent's turn in progress, drawn after the messages. The only part of the timeline that
// re-renders on every streamed frame.
export function LiveTurn({ store }: { store: ChatPort }) {
  const { agent } = useTimelineEnv();
  const s = useSelect(store, (st) => st);
  const label = agent.label;
  const avatar = <Avatar kind="agents" id={agent.id} path={agent.avatar_path} size={40} name={label} background={agentColor(agent.id)} />;
  return (
    <div className="live-turn">
      {s.isThinking && (
        <div className="bubble-row is-agent typing">
          {avatar}
          <div className="bubble-col">
            <div className="bubble-author">{typingName(s.thinkingAgentName, agent)}</div>
            <div className="typing-line">
              <span className="dots" role="img" aria-label="Агент печатает" /> печатает...
            </div>
          </div>
        </div>
      )}
      {s.activeToolEntries.length > 0 && (
        <div className="live-tools">
          {s.activeToolEntries.map((e, i) => (
            <LiveTool key={e.call_id || i} e={e} />
          ))}
        </div>
      )}
      {s.extractionActive ? (
        <div className="live-line">
          <span className="dots dots-small" role="img" aria-label="Обработка памяти" /> Обрабатываем память...
        </div>
      ) : (
        s.extractionCount > 0 && (
          <div className="live-line">
            <span className="sign-ok">✓</span> Извлечено {plural(s.extractionCount, ["факт", "факта", "фактов"])}
          </div>
        )
      )}
      <Subagents s={s} />
      {(s.streamingText !== "" || s.streamingReasoning !== "") && (
        <div className="bubble-row is-agent streaming">
          {avatar}
          <div className="bubble-col">
            <div className="bubble-author">{label}</div>
            <div className="bubble">
              {s.streamingReasoning !== "" && <StreamedReasoning text={s.streamingReasoning} />}
              <Markdown text={s.streamingText} streaming />
              <span className="dots dots-small cursor" aria-hidden="true" />
            </div>
          </div>
        </div>
      )}
      <Ask store={store} s={s} />
      <div className="sr-only" aria-live="polite">
        {s.isThinking ? "Агент печатает" : s.extractionActive ? "Обрабатываем память" : !s.connected ? "Соединение потеряно" : ""}
      </div>
    </div>
  );
}

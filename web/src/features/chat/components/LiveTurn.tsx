import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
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

// A streamed reply's bubble: live while the reply streams; once it ended (the finished message
// is drawn in the timeline) it is hidden at once and emptied a slice at a time, so that no task
// takes down all of a long reply's elements, and then it goes.
interface StreamedReply {
  id: number;
  text: string;
  reasoning: string;
  leaving: boolean;
}

const DRAIN_MS = 4;

// The bubbles to draw: those leaving, then the live one. The live one keeps its key when it
// ends, so that its elements stay where they are drawn.
function useStreams(text: string, reasoning: string): { list: StreamedReply[]; drop: (id: number) => void } {
  const live = text !== "" || reasoning !== "";
  const [id, setId] = useState(0);
  const [wasLive, setWasLive] = useState(live);
  const [leaving, setLeaving] = useState<StreamedReply[]>([]);
  // What the live bubble last drew (its props again, so that nothing of it is drawn again).
  const drawn = useRef({ text, reasoning });
  useEffect(() => {
    if (live) drawn.current = { text, reasoning };
  });
  if (live !== wasLive) {
    setWasLive(live);
    if (!live) {
      const ended = { id, ...drawn.current, leaving: true };
      setLeaving((l) => [...l, ended]);
      setId(id + 1);
    }
  }
  const drop = useCallback((gone: number) => setLeaving((l) => l.filter((r) => r.id !== gone)), []);
  return { list: live ? [...leaving, { id, text, reasoning, leaving: false }] : leaving, drop };
}

function StreamedBubble({ reply, avatar, label, onGone }: { reply: StreamedReply; avatar: ReactNode; label: string; onGone: (id: number) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!reply.leaving) return;
    let timer = 0;
    // What the Markdown's blocks hold (their own HTML, not elements React keeps), the last first;
    // a block drawn again meanwhile (the streamed render's last update) goes with the row.
    const blocks = Array.from(ref.current?.querySelectorAll(".md-blocks > .md-block") ?? []);
    let left = blocks.length;
    const step = () => {
      const start = performance.now();
      while (left > 0 && performance.now() - start < DRAIN_MS) blocks[--left].replaceChildren();
      if (left > 0) timer = window.setTimeout(step, 0);
      else onGone(reply.id);
    };
    timer = window.setTimeout(step, 0);
    return () => clearTimeout(timer);
  }, [reply.leaving, reply.id, onGone]);
  return (
    <div ref={ref} className={`bubble-row is-agent streaming${reply.leaving ? " is-leaving" : ""}`} aria-hidden={reply.leaving || undefined} inert={reply.leaving || undefined}>
      {avatar}
      <div className="bubble-col">
        <div className="bubble-author">{label}</div>
        <div className="bubble">
          {reply.reasoning !== "" && <StreamedReasoning text={reply.reasoning} />}
          <Markdown text={reply.text} streaming />
          <span className="dots dots-small cursor" aria-hidden="true" />
        </div>
      </div>
    </div>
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
  const streams = useStreams(s.streamingText, s.streamingReasoning);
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
      {streams.list.map((r) => (
        <StreamedBubble key={r.id} reply={r} avatar={avatar} label={label} onGone={streams.drop} />
      ))}
      <Ask store={store} s={s} />
      <div className="sr-only" aria-live="polite">
        {s.isThinking ? "Агент печатает" : s.extractionActive ? "Обрабатываем память" : !s.connected ? "Соединение потеряно" : ""}
      </div>
    </div>
  );
}

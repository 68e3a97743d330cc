import { memo, useSyncExternalStore } from "react";
import { Toolbar } from "../../../components/ui/Toolbar";
import { Avatar } from "../../../components/ui/Avatar";
import { messageTime, sizeText } from "../../../lib/format";
import { derived, useSelect, type SmallStore, type Subscribable } from "../../../lib/small-store";
import type { Attachment, ChatMessage } from "../messages/message";
import { favorites, reactions } from "../stores";
import { clipDetail } from "../timeline-items";
import type { ViewState } from "../view/view-state";
import { Markdown } from "../../../components/markdown/lazy";
import { useTimelineEnv } from "./timeline-context";

const PALETTE = ["#7c3aed", "#0e7490", "#b45309", "#15803d", "#be185d"];
export const agentColor = (id: number) => PALETTE[Math.abs(id) % PALETTE.length];

const fileIcon = (a: Attachment) => (a.mime_type.startsWith("image/") ? "▣" : "▤");

function AttachmentChips({ list }: { list: Attachment[] }) {
  const { actions } = useTimelineEnv();
  return (
    <div className="chips">
      {list.map((a, i) =>
        a.path ? (
          <button key={i} type="button" className="file-chip" title={`Открыть в «Данных»: ${a.path}`} onClick={() => actions.openData(a.path!)}>
            <span aria-hidden="true">{fileIcon(a)}</span> {a.filename} <span className="muted">{sizeText(a.size)}</span>
          </button>
        ) : (
          <span key={i} className="file-chip is-dim" title={`Вложение недоступно для открытия: ${a.filename}`}>
            <span aria-hidden="true">{fileIcon(a)}</span> {a.filename} <span className="muted">{sizeText(a.size)}</span>
          </span>
        ),
      )}
    </div>
  );
}

function UserBubble({ m }: { m: ChatMessage }) {
  const { me, actions } = useTimelineEnv();
  const own = me.id !== 0 && m.user_id === me.id;
  const author = own ? me.name || "Вы" : m.user_display_name || "Пользователь";
  const time = messageTime(m.created_at);
  return (
    <div className={`bubble-row is-user${own ? " is-own" : ""}`} data-message-id={m.id} title={`${author} · ${time}`}>
      <Avatar kind="users" id={own ? me.id : m.user_id} path={own ? undefined : m.user_avatar_path} size={40} name={author} />
      <div className="bubble-col">
        <div className="bubble-author">{author}</div>
        <div className="bubble">
          <Markdown text={m.content} />
          {m.attachments && <AttachmentChips list={m.attachments} />}
        </div>
        {own && (
          <div className="bubble-actions">
            {m.delivery_failed && <span className="undelivered" role="status">Не доставлено — отправьте ещё раз.</span>}
            <button type="button" className="action" onClick={() => actions.resend(m.content, m.client_temp_id)}>
              Переотправить
            </button>
            <span className="bubble-time">{time}</span>
          </div>
        )}
      </div>
    </div>
  );
}

// The message whose reasoning panel is open, as its own store: every assistant message reads
// it, and the view's state changes on every keystroke.
const openReasoning = new WeakMap<SmallStore<ViewState>, Subscribable<number | null>>();
function openReasoningOf(view: SmallStore<ViewState>): Subscribable<number | null> {
  let part = openReasoning.get(view);
  if (!part) {
    part = derived(view, (s) => (s.panel === "reasoning" ? s.reasoningId : null));
    openReasoning.set(view, part);
  }
  return part;
}

function AssistantActions({ m }: { m: ChatMessage }) {
  const { agent, actions, copy, view } = useTimelineEnv();
  const reaction = useSyncExternalStore(reactions.subscribe, () => reactions.get(m.id));
  const favorite = useSyncExternalStore(favorites.subscribe, () => favorites.get(m.id));
  const copied = useSelect(copy, (s) => s.copiedId === m.id);
  const reasoningOpen = useSelect(openReasoningOf(view), (id) => id === m.id);
  const server = m.id > 0;
  const react = (v: "like" | "dislike") => void reactions.toggle(agent.id, m.id, v).catch(() => {});
  return (
    <div className="bubble-actions">
      <Toolbar label="Действия с сообщением" className="bubble-toolbar">
        <button type="button" className="action" onClick={() => void copy.copy(m.id, m.content)}>
          {copied ? "✓ " : ""}Копировать
        </button>
        <button type="button" className="action" aria-pressed={reaction === "like"} disabled={!server} onClick={() => react("like")}>
          Хороший ответ
        </button>
        <button type="button" className="action" aria-pressed={reaction === "dislike"} disabled={!server} onClick={() => react("dislike")}>
          Плохой ответ
        </button>
        <button type="button" className="action" aria-pressed={favorite} disabled={!server} onClick={() => void favorites.toggle(agent.id, m.id).catch(() => {})}>
          {favorite ? "★ Убрать из избранного" : "☆ В избранное"}
        </button>
        {m.reasoning && (
          <button type="button" className="action" aria-pressed={reasoningOpen} onClick={() => actions.toggleReasoning(m.id)}>
            Размышления
          </button>
        )}
      </Toolbar>
      <span className="bubble-time">{messageTime(m.created_at)}</span>
    </div>
  );
}

function AssistantBubble({ m }: { m: ChatMessage }) {
  const { agent } = useTimelineEnv();
  const time = messageTime(m.created_at);
  return (
    <div className="bubble-row is-agent" data-message-id={m.id} title={`${agent.label} · ${time}`}>
      <Avatar kind="agents" id={agent.id} path={agent.avatar_path} size={40} name={agent.label} background={agentColor(agent.id)} />
      <div className="bubble-col">
        <div className="bubble-author">{agent.label}</div>
        <div className={`bubble${m.turn_failed ? " is-failed" : ""}`}>
          {m.turn_failed && <span className="warn-icon" aria-label="Ошибка">⚠</span>}
          <Markdown text={m.content} />
          {m.turn_failed && m.error_detail && (
            <details className="tech-details">
              <summary>Технические детали</summary>
              <pre>{clipDetail(m.error_detail)}</pre>
            </details>
          )}
          {m.persist_failed && <p className="persist-failed">Не сохранено (ошибка БД) — при перезагрузке ответ может пропасть.</p>}
        </div>
        <AssistantActions m={m} />
      </div>
    </div>
  );
}

function ScheduleCard({ m }: { m: ChatMessage }) {
  const { agent } = useTimelineEnv();
  const cron = m.channel === "cron";
  const author = `${cron ? "Cron" : "Heartbeat"} · ${agent.label}`;
  const time = messageTime(m.created_at);
  return (
    <div className="schedule-card" title={`${author} · ${time}`}>
      <div className="bubble-author">
        <span aria-hidden="true">{cron ? "🕒" : "♥"}</span> {author}
      </div>
      <div className="bubble is-dim">
        <Markdown text={m.content} />
      </div>
      <div className="bubble-time">{time}</div>
    </div>
  );
}

// One message of the timeline. Memoised on the message object, so that appending or replacing
// another message, or the live turn's updates, never redraw it.
export const MessageBubble = memo(function MessageBubble({ m, schedule }: { m: ChatMessage; schedule: boolean }) {
  if (schedule) return <ScheduleCard m={m} />;
  return m.role === "user" ? <UserBubble m={m} /> : <AssistantBubble m={m} />;
});

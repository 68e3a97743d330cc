import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api } from "../../../lib/api/operations";
import { normalizeMessage, type ChatMessage } from "../messages/message";
import { favorites } from "../stores";
import { Markdown } from "../../../components/markdown/lazy";

const PAGE = 20;

// A short preview of a favourite: markup characters removed, line breaks as spaces, at most
// 150 characters cut at a word.
export function favoritePreview(content: string): string {
  const flat = content.replace(/[#*_`>\-[\]()!]/g, "").replace(/\r?\n/g, " ").trim();
  if (flat.length <= 150) return flat;
  const cut = flat.slice(0, 150);
  const space = cut.lastIndexOf(" ");
  return `${space > 0 ? cut.slice(0, space) : cut}...`;
}

const dateText = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime())
    ? ""
    : d.toLocaleString("ru-RU", { day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit" });
};

function Entry({ m, agentId, insert }: { m: ChatMessage; agentId: number; insert: (text: string) => void }) {
  const [full, setFull] = useState(false);
  return (
    <li className="fav">
      <div className="fav-head">
        <strong>{m.role === "user" ? "Вы" : "Агент"}</strong>
        <span className="muted">{dateText(m.created_at)}</span>
      </div>
      {full ? <Markdown text={m.content} /> : <p className="fav-preview">{favoritePreview(m.content)}</p>}
      <div className="fav-actions">
        <button type="button" className="link-button" onClick={() => setFull(!full)}>
          {full ? "Свернуть" : "Показать полностью"}
        </button>
        <button type="button" className="chip" onClick={() => insert(`/msg ${m.id}`)}>
          {` Вставить /msg ${m.id}`}
        </button>
        <button type="button" className="chip" onClick={() => void favorites.toggle(agentId, m.id).catch(() => {})}>
          Убрать
        </button>
      </div>
    </li>
  );
}

export function FavoritesPanel({ agentId, insert }: { agentId: number; insert: (text: string) => void }) {
  const [list, setList] = useState<ChatMessage[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const busy = useRef(false);
  const change = useSyncExternalStore(favorites.subscribe, () => favorites.lastChange);

  const load = async (offset: number) => {
    busy.current = true;
    setLoading(true);
    try {
      const page = await api.getFavorites(agentId, PAGE, offset);
      const got = page.messages.map(normalizeMessage);
      setList((old) => (offset === 0 ? got : [...old, ...got.filter((m) => !old.some((o) => o.id === m.id))]));
      setTotal(page.total ?? got.length);
    } catch {
      if (offset === 0) setList([]);
    } finally {
      busy.current = false;
      setLoading(false);
    }
  };

  useEffect(() => {
    void load(0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [agentId]);

  // Favourite changes made elsewhere for this agent.
  useEffect(() => {
    if (!change || change.agentId !== agentId) return;
    if (!change.favorited) {
      setList((old) => {
        if (!old.some((m) => m.id === change.msgId)) return old;
        setTotal((t) => Math.max(0, t - 1));
        return old.filter((m) => m.id !== change.msgId);
      });
      return;
    }
    let live = true;
    api.getMessage(agentId, change.msgId).then(
      (raw) => {
        if (!live || !favorites.get(change.msgId)) return;
        setList((old) => {
          if (old.some((m) => m.id === change.msgId)) return old;
          setTotal((t) => t + 1);
          return [normalizeMessage(raw), ...old];
        });
      },
      () => console.warn("[FavoritesPanel] не удалось подгрузить сообщение для избранного"),
    );
    return () => {
      live = false;
    };
  }, [change, agentId]);

  return (
    <div
      className="fav-panel"
      onScroll={(e) => {
        const el = e.currentTarget;
        if (el.scrollHeight - el.scrollTop - el.clientHeight <= 50 && list.length < total && !busy.current) void load(list.length);
      }}
    >
      {total > 0 && <div className="muted">Всего избранных: {total}</div>}
      {list.length === 0 && !loading && (
        <div className="panel-empty">
          <p>У вас пока нет избранных сообщений</p>
          <p className="muted">Нажмите закладку рядом с сообщением, чтобы добавить его в избранное</p>
        </div>
      )}
      <ul className="fav-list">
        {list.map((m) => (
          <Entry key={m.id} m={m} agentId={agentId} insert={insert} />
        ))}
      </ul>
      {loading && <div className="muted">Загрузка...</div>}
    </div>
  );
}

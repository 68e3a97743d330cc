import { useState } from "react";
import { errorText } from "../../lib/bridge/app";
import type { ServerPageSection } from "../../lib/bridge/types";

interface Props {
  sections: ServerPageSection[];
  loading: boolean;
  error: string;
  isAdmin: boolean;
  open: (path: string) => Promise<void>;
}

const ArrowOut = () => (
  <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
    <path d="M6 3h7v7M13 3L5.5 10.5M11 13H3V5" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
  </svg>
);

// The server's settings pages, opened in the system browser by the host.
export function ServerPagesPanel({ sections, loading, error, isAdmin, open }: Props) {
  const [opening, setOpening] = useState<string | null>(null);
  const [openError, setOpenError] = useState("");

  if (loading) return <div className="panel-body muted">Загрузка…</div>;
  if (error !== "") return <div className="panel-body"><div className="error-box" role="alert">{error}</div></div>;

  const openSection = async (path: string) => {
    setOpening(path);
    setOpenError("");
    try {
      await open(path);
    } catch (err) {
      setOpenError(errorText(err));
    } finally {
      setOpening(null);
    }
  };

  const group = (title: string, items: ServerPageSection[]) => (
    <section className="section-group" aria-label={title}>
      <h3>{title}</h3>
      <ul>
        {items.map((s) => (
          <li key={s.path}>
            <button type="button" className="section-button" disabled={opening !== null} onClick={() => void openSection(s.path)}>
              <span className="section-text">
                <span className="section-title">{s.title}</span>
                {s.hint !== "" && <span className="section-hint">{s.hint}</span>}
              </span>
              <span className="section-open">
                {opening === s.path ? "Открываю…" : "Открыть"} <ArrowOut />
              </span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );

  const mine = sections.filter((s) => !s.admin);
  const admin = sections.filter((s) => s.admin);
  return (
    <div className="panel-body">
      <h2 className="panel-title">Настройки сервера</h2>
      <p className="muted">
        Разделы открываются в системном браузере на странице подключённого сервера. Роль:{" "}
        {isAdmin ? "администратор" : "пользователь"}.
      </p>
      <div className="section-groups">
        {group("Доступно вам", mine)}
        {admin.length > 0 && group("Администрирование", admin)}
      </div>
      {openError !== "" && (
        <div className="error-box" role="alert">
          {openError}
        </div>
      )}
    </div>
  );
}

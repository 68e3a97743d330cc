import { useEffect, useState } from "react";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { messageTime } from "../../lib/format";
import { useSelect } from "../../lib/small-store";
import {
  OUTCOMES,
  TOOLS,
  agentText,
  deliveryText,
  exportLines,
  exportName,
  layerLabel,
  outcomeView,
  summaryText,
  undoPreview,
  type ActivityEntry,
} from "./activity-format";
import { ActivityStore, type ActivityBridge, type RevertView } from "./activity-store";
import "./activity.css";

const timeText = (ms: number | null) => (ms ? messageTime(new Date(ms).toISOString()) : "—");

// Saves the text as a file: the browser downloads it; the desktop host asks where to save it.
function saveText(name: string, text: string) {
  const url = URL.createObjectURL(new Blob([text], { type: "application/x-ndjson" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// What the agents did on this computer: every call that reached it, newest first.
export function ActivityPanel({ app }: { app: ActivityBridge | null }) {
  const [store] = useState(() => new ActivityStore(app));
  useEffect(() => store.start(), [store]);
  const filter = useSelect(store, (s) => s.filter);
  const entries = useSelect(store, (s) => s.entries);
  const nextBefore = useSelect(store, (s) => s.nextBefore);
  const loaded = useSelect(store, (s) => s.loaded);
  const error = useSelect(store, (s) => s.error);
  const openId = useSelect(store, (s) => s.openId);
  const agents = useSelect(store, (s) => s.agents);
  const confirmClear = useSelect(store, (s) => s.confirmClear);
  const reverts = useSelect(store, (s) => s.reverts);
  const confirmForce = useSelect(store, (s) => s.confirmForce);

  const filtered = filter.agentId !== undefined || filter.tool !== undefined || filter.outcome !== undefined;

  return (
    <div className="panel-body activity-panel">
      <div className="activity-head">
        <h2 className="panel-title">Активность на этом компьютере</h2>
        <div className="activity-actions">
          <button type="button" className="button button-small" disabled={entries.length === 0} onClick={() => saveText(exportName(), exportLines(entries))}>
            Экспорт
          </button>
          <button type="button" className="button button-small" disabled={entries.length === 0 && !filtered} onClick={() => store.setConfirmClear(true)}>
            Очистить
          </button>
        </div>
      </div>
      <p className="muted">Вызовы инструментов, которые агенты делали на этом компьютере, — новые сверху. Хранятся 30 дней, не больше 10 000 записей.</p>

      <div className="activity-filters">
        <label>
          <span>Агент</span>
          <select
            value={filter.agentId ?? ""}
            onChange={(e) => store.setFilter({ agentId: e.target.value === "" ? undefined : Number(e.target.value) })}
          >
            <option value="">все</option>
            {[...agents].map(([id, name]) => (
              <option key={id} value={id}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Инструмент</span>
          <select value={filter.tool ?? ""} onChange={(e) => store.setFilter({ tool: e.target.value || undefined })}>
            <option value="">все</option>
            {TOOLS.map((t) => (
              <option key={t} value={t}>
                {t}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>Итог</span>
          <select value={filter.outcome ?? ""} onChange={(e) => store.setFilter({ outcome: e.target.value || undefined })}>
            <option value="">все</option>
            {OUTCOMES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>

      {error !== "" && (
        <div className="error-box" role="alert">
          {error}
        </div>
      )}

      {!loaded ? (
        <p className="muted">Загрузка…</p>
      ) : entries.length === 0 ? (
        <p className="muted">{filtered ? "Нет вызовов с такими условиями." : "Агенты ещё ничего не делали на этом компьютере."}</p>
      ) : (
        <ul className="activity-list" aria-label="Вызовы">
          {entries.map((e) => (
            <ActivityLine
              key={e.id}
              entry={e}
              open={openId === e.id}
              onToggle={() => store.toggleOpen(e.id)}
              revert={reverts.get(e.callId)}
              onRevert={() => void store.revert(e.callId, false)}
              onForce={() => store.setConfirmForce(e.callId)}
            />
          ))}
        </ul>
      )}
      {nextBefore !== null && (
        <button type="button" className="button button-small activity-more" onClick={() => void store.more()}>
          Показать ещё
        </button>
      )}

      {confirmClear && (
        <ConfirmDialog
          title="Очистить журнал активности?"
          messageSuffix="Все записи о вызовах на этом компьютере будут удалены. Выполняющиеся вызовы это не затронет."
          confirmLabel="Очистить"
          onConfirm={() => store.clear()}
          onClose={() => store.setConfirmClear(false)}
        />
      )}
      {confirmForce !== null && (
        <ConfirmDialog
          title="Вернуть файл к состоянию до вызова?"
          messageSuffix="Файл изменён после вызова агента: эти изменения будут потеряны."
          confirmLabel="Всё равно вернуть"
          onConfirm={() => store.revert(confirmForce, true)}
          onClose={() => store.setConfirmForce(null)}
        />
      )}
    </div>
  );
}

const UNDO_REASONS: Record<string, string> = {
  too_large: "файл больше 50 МБ, прежнее содержимое не сохранено",
  expired: "прошло больше 30 дней",
  not_written: "вызов ничего не записал",
  no_preimage: "прежнее содержимое не сохранено",
};

// The undo of a writing tool's change: the button, the refusal when the file changed since (with
// the forced revert behind a confirmation), and the state afterwards. What the revert brings back
// (which may be what an agent wrote earlier) shows only in an opened record.
function UndoControls({
  entry: e,
  open,
  revert,
  onRevert,
  onForce,
}: {
  entry: ActivityEntry;
  open: boolean;
  revert: RevertView | undefined;
  onRevert: () => void;
  onForce: () => void;
}) {
  if (e.undo === "reverted") return <p className="activity-undo muted">Изменение отменено</p>;
  if (e.undo === "unavailable") {
    return <p className="activity-undo muted">Отмена недоступна: {UNDO_REASONS[e.undoReason] ?? e.undoReason}</p>;
  }
  if (e.undo !== "available") return null;
  const busy = revert?.phase === "busy";
  return (
    <div className="activity-undo">
      {open && e.undoBefore && <span className="activity-undo-preview">{undoPreview(e.undoBefore)}</span>}
      {revert?.phase === "changed" ? (
        <>
          <span role="status">Файл изменён после вызова</span>
          <button type="button" className="button button-small" onClick={onForce}>
            Всё равно вернуть
          </button>
        </>
      ) : (
        <button type="button" className="button button-small" disabled={busy} onClick={onRevert}>
          Отменить изменение
        </button>
      )}
      {revert?.phase === "error" && (
        <span className="activity-undo-error" role="alert">
          {revert.message}
        </span>
      )}
    </div>
  );
}

function ActivityLine({
  entry: e,
  open,
  onToggle,
  revert,
  onRevert,
  onForce,
}: {
  entry: ActivityEntry;
  open: boolean;
  onToggle: () => void;
  revert: RevertView | undefined;
  onRevert: () => void;
  onForce: () => void;
}) {
  const view = outcomeView(e.outcome);
  const summary = summaryText(e.tool, e.summary);
  const delivery = deliveryText(e);
  const detailsId = `activity-details-${e.id}`;
  return (
    <li className={`activity-row tone-${view.tone}`}>
      <button type="button" className="activity-line" aria-expanded={open} aria-controls={detailsId} onClick={onToggle}>
        <span className="activity-time">{timeText(e.offeredAt)}</span>
        <span className="activity-agent">{agentText(e)}</span>
        <span className="activity-tool">{e.tool}</span>
        <span className="activity-summary">{summary}</span>
        <span className={`activity-outcome tone-${view.tone}`}>
          <span aria-hidden="true">{view.icon}</span> {view.label}
        </span>
        {delivery && <span className="activity-delivery muted">{delivery}</span>}
      </button>
      <UndoControls entry={e} open={open} revert={revert} onRevert={onRevert} onForce={onForce} />
      {open && (
        <dl id={detailsId} className="activity-details">
          <dt>Вызов</dt>
          <dd className="mono">{e.callId}</dd>
          <dt>Агент</dt>
          <dd>
            {agentText(e)} <span className="muted">(id {e.agentId})</span>
          </dd>
          <dt>Предложен</dt>
          <dd>{timeText(e.offeredAt)}</dd>
          <dt>Запущен</dt>
          <dd>{timeText(e.startedAt)}</dd>
          <dt>Завершён</dt>
          <dd>{timeText(e.finishedAt)}</dd>
          <dt>Аргументы</dt>
          <dd className="mono">{JSON.stringify(e.summary)}</dd>
          <dt>Решение</dt>
          <dd>{decisionText(e)}</dd>
          <dt>Итог</dt>
          <dd>{view.label}</dd>
          {e.result !== "" && (
            <>
              <dt>{e.outcome === "succeeded" ? "Результат" : "Текст"}</dt>
              <dd>
                <pre className="activity-result">{e.result}</pre>
              </dd>
            </>
          )}
          <dt>Доставка</dt>
          <dd>{delivery || "нечего доставлять"}</dd>
        </dl>
      )}
    </li>
  );
}

function decisionText(e: ActivityEntry): string {
  if (e.decision === "refused") {
    const layer = e.deniedLayer ? ` — ${layerLabel(e.deniedLayer)}` : "";
    return `отклонён: ${e.refusalMessage || e.refusalCode}${layer}`;
  }
  if (e.decision === "started") return "запущен";
  return "ожидает запуска";
}

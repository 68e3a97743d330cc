import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { ErrorNote } from "../../components/ui/ErrorNote";
import { api } from "../../lib/api/operations";
import { DevicesStore, THIS_COMPUTER, THIS_COMPUTER_WARNING, agentLabel, deviceRow, type DevicesApi } from "./devices-store";
import { relativeTime } from "../../lib/format";
import "./devices.css";

const serverApi: DevicesApi = {
  listAgents: () => api.agents.list(),
  listNodes: () => api.nodes.list(),
  getContext: (agent) => api.nodes.getExecutionContext(agent),
  setContextNode: (context, revision, nodeUuid) => api.nodes.setContextNode(context, revision, nodeUuid),
  revoke: (device) => api.nodes.revoke(device),
};

const REFRESH_MS = 60_000;
// The list and the context are read again this often while the panel is open, so that "подключено"
// and the busy warning follow the server.
const RELOAD_MS = 10_000;

// The user's execution devices and the device that runs the selected agent's local tools.
// `nodeStatus`: this computer's device status; each change reads the list again at once.
export function DevicesPanel({
  deviceApi = serverApi,
  thisNode = "",
  thisSandbox = "",
  nodeStatus = "",
}: {
  deviceApi?: DevicesApi;
  thisNode?: string;
  thisSandbox?: string;
  nodeStatus?: string;
}) {
  const [store] = useState(() => new DevicesStore(deviceApi));
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    void store.fullLoad();
    const timer = setInterval(() => void store.refresh(), RELOAD_MS);
    return () => clearInterval(timer);
  }, [store]);

  const firstStatus = useRef(true);
  useEffect(() => {
    if (firstStatus.current) {
      firstStatus.current = false;
      return;
    }
    void store.refresh();
  }, [store, nodeStatus, thisNode]);

  // "был в сети …" stays current while some device shows it.
  const showsLastSeen = s.devices.some((d) => !d.connected && d.last_seen_at !== "");
  useEffect(() => {
    if (!showsLastSeen) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), REFRESH_MS);
    return () => clearInterval(timer);
  }, [showsLastSeen]);

  const ctx = s.context;
  let body;
  if (s.loading && s.devices.length === 0 && s.loadError === "") {
    body = <p className="muted">Загрузка…</p>;
  } else if (s.loadError !== "") {
    body = (
      <div className="devices-error">
        <div className="error-box" role="alert">{s.loadError}</div>
        <button type="button" className="button" onClick={() => void store.fullLoad()}>
          Повторить
        </button>
      </div>
    );
  } else if (s.devices.length === 0) {
    body = (
      <div className="devices-empty">
        <p>Нет зарегистрированных устройств</p>
        <p className="muted">Устройство регистрируется Desktop-клиентом при включении локальных инструментов.</p>
      </div>
    );
  } else {
    body = (
      <>
        {ctx?.busy && (
          <div className="devices-warning" role="status">
            Агент выполняет ход — смена устройства недоступна до завершения.
          </div>
        )}
        <ul className="device-list" aria-label="Устройства">
          {s.devices.map((d) => {
            const row = deviceRow(d, ctx, s.choosing, now, relativeTime, thisNode, thisSandbox);
            return (
              <li key={String(d.id)} className={row.chosen ? "device-row is-chosen" : "device-row"}>
                <div className="device-text">
                  <div className="device-name-line">
                    <span className="device-name">{d.name}</span>
                    {row.badges.map((b) => (
                      <span key={b} className={`device-badge badge-${badgeKind(b)}`}>{b}</span>
                    ))}
                  </div>
                  <div className="device-detail muted">{row.detail}</div>
                  {row.note !== "" && <div className="device-detail device-sandbox muted">{row.note}</div>}
                </div>
                <div className="device-actions">
                  {row.button && (
                    <button
                      type="button"
                      className={row.button.action === "choose" ? "button button-small button-primary" : "button button-small"}
                      disabled={row.button.disabled}
                      onClick={() => void store.choose(row.button!.action === "clear" ? "" : d.node_uuid)}
                    >
                      {row.button.label}
                    </button>
                  )}
                  {d.state === "active" && (
                    <button type="button" className="button button-small" disabled={s.revoking} onClick={() => store.askRevoke(d)}>
                      Отозвать
                    </button>
                  )}
                </div>
                {s.actionError !== "" && s.actionAt === d.node_uuid && (
                  <ErrorNote message={s.actionError} className="device-error" />
                )}
              </li>
            );
          })}
        </ul>
        {s.actionError !== "" && !s.devices.some((d) => d.node_uuid === s.actionAt) && <ErrorNote message={s.actionError} />}
        {ctx && ctx.selected_node_uuid === null && (
          <p className="muted">Устройство не выбрано — агент работает только с серверными инструментами.</p>
        )}
      </>
    );
  }

  return (
    <div className="panel-body devices-panel">
      <div className="devices-card">
        <h2 className="panel-title">Мои устройства</h2>
        <p className="muted">
          Varorir Udod исполняет разрешённые инструменты на компьютере владельца. Устройство по умолчанию не выбрано —
          исполнительные права выдаются явно.
        </p>
        {s.agents.length > 1 && (
          <label className="devices-agent">
            <span>Агент:</span>
            <select
              value={s.agentId ?? ""}
              disabled={s.choosing !== null}
              onChange={(e) => store.selectAgent(Number(e.target.value))}
            >
              {s.agents.map((a) => (
                <option key={a.id} value={a.id}>
                  {agentLabel(a)}
                </option>
              ))}
            </select>
          </label>
        )}
        {body}
      </div>
      {s.revokeTarget && (
        <ConfirmDialog
          title="Отозвать устройство?"
          warning={thisNode !== "" && s.revokeTarget.node_uuid === thisNode ? THIS_COMPUTER_WARNING : undefined}
          messagePrefix="Устройство "
          name={s.revokeTarget.name}
          messageSuffix=" будет отключено: credential отзывается, допуски заданий снимаются, живое соединение разрывается. Для повторного использования потребуется зарегистрировать новое устройство."
          confirmLabel="Отозвать"
          onConfirm={() => store.confirmRevoke()}
          onClose={() => store.askRevoke(null)}
        />
      )}
    </div>
  );
}

function badgeKind(b: string): string {
  if (b === "активная Node агента") return "accent";
  if (b === "отозвано") return "red";
  if (b === "подключено") return "green";
  if (b === THIS_COMPUTER) return "self";
  return "grey";
}

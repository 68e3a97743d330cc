import { useSyncExternalStore } from "react";
import type { UpdateController } from "./controller";

export const PACKAGE_MANAGED = "эта установка обновляется менеджером пакетов — установите новую версию через него";
export const RESTART_NEEDED = "новая версия установлена — закройте приложение и запустите его снова";

// The update panel: the running version, the manifest address when there is no default one,
// the check, the version found with the two-click install button, errors, and a live status
// line for screen readers.
export function UpdatePanel({ controller, version }: { controller: UpdateController; version: string }) {
  const s = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const effectiveURL = s.manualURL !== "" ? s.manualURL : s.defaultUpdateURL;
  const busy = s.checking || s.applying;
  const info = s.updateInfo;
  const shown = info !== null && (s.applying || info.url === effectiveURL);
  const calls = info?.activeCalls ?? 0;

  let live = "";
  if (s.checking) live = "проверяю обновления";
  else if (s.applying) live = "скачиваю обновление";
  else if (s.armed)
    live = calls > 0 ? "повторный клик перезапустит приложение и остановит активные вызовы" : "повторный клик перезапустит приложение и установит обновление";

  let installLabel = "скачать и установить";
  if (s.applying) installLabel = "скачиваю…";
  else if (s.armed) installLabel = calls > 0 ? `остановить активные вызовы (${calls}) и обновить?` : "перезапустить и установить?";
  const installTitle = s.armed
    ? calls > 0
      ? `обновление остановит активные вызовы (${calls})`
      : "перезапустить приложение для установки обновления"
    : undefined;

  return (
    <div className="panel-body update-panel">
      <div className="update-controls">
        <span className="update-version">Версия: {version}</span>
        {s.restartNeeded && (
          <>
            <span className="update-found">{RESTART_NEEDED}</span>
            <button type="button" className="button button-primary" onClick={() => void controller.quit()}>
              закрыть приложение
            </button>
          </>
        )}
        {!s.restartNeeded && s.defaultUpdateURL === "" && (
          <input
            className="update-url"
            type="url"
            value={s.manualURL}
            placeholder="https://…/manifest.json или file:///…"
            aria-label="URL манифеста обновлений"
            disabled={busy}
            onChange={(e) => controller.setManualURL(e.target.value.trim())}
          />
        )}
        {!s.restartNeeded && (
          <button
            type="button"
            className="button"
            disabled={effectiveURL === "" || busy}
            title={effectiveURL === "" ? "URL манифеста неизвестен — укажите его для проверки" : undefined}
            onClick={() => void controller.check(true)}
          >
            {s.checking && <span className="spinner" aria-hidden="true" />}
            {s.checking ? "проверяю…" : "проверить"}
          </button>
        )}
        {shown && (
          <>
            <span className="update-found">
              доступна {info.version} (установлена {version})
            </span>
            {calls > 0 && <span className="update-warning">активных вызовов: {calls} — обновление остановит их</span>}
            {s.byPackageManager ? (
              <span className="update-managed">{PACKAGE_MANAGED}</span>
            ) : (
              <button
                type="button"
                className={s.armed ? "button button-primary" : "button"}
                disabled={busy}
                title={installTitle}
                onClick={() => controller.clickInstall()}
                onBlur={() => controller.disarm()}
                onKeyDown={(e) => {
                  if (e.key === "Escape") controller.disarm();
                }}
              >
                {installLabel}
              </button>
            )}
          </>
        )}
        {info !== null && !shown && <span className="update-warning">адрес манифеста изменился — проверьте заново</span>}
      </div>
      {s.error !== "" && (
        <div className="error-box" role="alert">
          {s.error}
        </div>
      )}
      <span className="visually-hidden" role="status" aria-live="polite">
        {live}
      </span>
    </div>
  );
}

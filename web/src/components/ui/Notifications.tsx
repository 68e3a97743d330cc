import { useSyncExternalStore } from "react";
import { notifications, type NoticeKind } from "../../lib/notifications";

const ICONS: Record<NoticeKind, string> = { success: "✓", error: "✕", info: "ℹ", warning: "⚠" };

// Each notice is a live region of its own (an error an alert, the others a status), said once
// when it appears; the list around them is none, or a screen reader would say a notice twice.
export function Notifications() {
  const visible = useSyncExternalStore(notifications.subscribe, notifications.visible);
  return (
    <div className="notices">
      {visible.map((n) => (
        <div key={n.id} className={`notice notice-${n.kind}`} role={n.kind === "error" ? "alert" : "status"}>
          <span className="notice-icon" aria-hidden="true">
            {ICONS[n.kind]}
          </span>
          <span className="notice-text">{n.message}</span>
          <button type="button" className="icon-button" aria-label="Закрыть" title="Закрыть" onClick={() => notifications.dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

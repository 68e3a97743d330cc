import { useEffect, useRef, useState, type ReactNode } from "react";
import { FOCUSABLE, nextFocusIndex } from "./focus-trap";

export interface ConfirmDialogProps {
  title: string;
  warning?: ReactNode;
  messagePrefix?: string;
  name?: string;
  messageSuffix?: string;
  confirmLabel?: string;
  onConfirm: () => Promise<unknown> | unknown;
  onClose: () => void;
}

// A modal confirmation. While open, the page does not scroll and focus stays inside; Escape
// or a click on the backdrop cancels. Closing gives focus back to where it was.
export function ConfirmDialog({
  title,
  warning,
  messagePrefix = "",
  name = "",
  messageSuffix = "",
  confirmLabel = "Удалить",
  onConfirm,
  onClose,
}: ConfirmDialogProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [running, setRunning] = useState(false);

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    cancelRef.current?.focus();
    return () => {
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, []);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    } else if (e.key === "Tab") {
      const items = Array.from(dialogRef.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? []);
      const next = nextFocusIndex(items.length, items.indexOf(document.activeElement as HTMLElement), e.shiftKey);
      e.preventDefault();
      items[next]?.focus();
    }
  };

  const confirm = async () => {
    setRunning(true);
    try {
      await onConfirm();
    } finally {
      setRunning(false);
      onClose();
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={dialogRef} className="modal" role="dialog" aria-modal="true" aria-labelledby="confirm-title" onKeyDown={onKeyDown}>
        <h2 id="confirm-title">{title}</h2>
        {warning && <div className="modal-warning">{warning}</div>}
        <p>
          {messagePrefix}
          {name && <strong className="modal-name">{name}</strong>}
          {messageSuffix}
        </p>
        <div className="modal-actions">
          <button ref={cancelRef} type="button" className="button" onClick={onClose}>
            Отмена
          </button>
          <button type="button" className="button button-danger" disabled={running} onClick={() => void confirm()}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

import { useId, useRef, useState, type ReactNode } from "react";
import { ModalDialog } from "./ModalDialog";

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

// A modal confirmation. Focus starts on "Отмена"; Escape or a click on the backdrop cancels;
// the confirm button is disabled while its action runs.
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
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [running, setRunning] = useState(false);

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
    <ModalDialog labelledBy={titleId} onCancel={onClose} initialFocus={cancelRef}>
      <h2 id={titleId}>{title}</h2>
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
    </ModalDialog>
  );
}

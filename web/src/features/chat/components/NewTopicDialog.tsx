import { useId, useRef, useState } from "react";
import { ModalDialog } from "../../../components/ui/ModalDialog";

const TEXT =
  "Агент очистит контекст текущего топика: сообщения будут архивированы, свежие эпизодические факты (события, решения, выполненные задачи) — деактивированы. Глобальные факты (профиль, предпочтения) сохранятся, и агент начнёт с чистого листа без контекста прошлой задачи.";

export function NewTopicDialog({ onConfirm, onClose }: { onConfirm: (skipNextTime: boolean) => Promise<unknown>; onClose: () => void }) {
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const [skip, setSkip] = useState(false);
  const [running, setRunning] = useState(false);
  const confirm = async () => {
    setRunning(true);
    try {
      await onConfirm(skip);
    } finally {
      setRunning(false);
    }
  };
  return (
    <ModalDialog labelledBy={titleId} busy={running} onCancel={onClose} initialFocus={cancelRef}>
      <h2 id={titleId}>Начать новую тему?</h2>
      <p>{TEXT}</p>
      <label className="checkbox">
        <input type="checkbox" checked={skip} onChange={(e) => setSkip(e.target.checked)} disabled={running} />
        Больше не спрашивать
      </label>
      <div className="modal-actions">
        <button ref={cancelRef} type="button" className="button" disabled={running} onClick={onClose}>
          Отмена
        </button>
        <button type="button" className="button button-primary" disabled={running} onClick={() => void confirm()}>
          Начать новую тему
        </button>
      </div>
    </ModalDialog>
  );
}

import { useEffect, useRef, type ReactNode } from "react";

interface Props {
  labelledBy: string;
  busy?: boolean; // while the dialog's action runs, it cannot be cancelled
  onCancel: () => void;
  initialFocus?: React.RefObject<HTMLElement | null>;
  className?: string;
  children: ReactNode;
}

// A modal dialog on the platform's <dialog>: showModal() keeps focus inside and makes the
// page behind inert; Escape and a click on the backdrop cancel; closing gives focus back to
// the element that had it. Shown while mounted.
export function ModalDialog({ labelledBy, busy = false, onCancel, initialFocus, className = "", children }: Props) {
  const ref = useRef<HTMLDialogElement>(null);
  const state = useRef({ busy, onCancel });
  state.current = { busy, onCancel };

  useEffect(() => {
    const dialog = ref.current!;
    const previous = document.activeElement as HTMLElement | null;
    const cancel = (e: Event) => {
      e.preventDefault(); // the dialog closes when its owner unmounts it
      if (!state.current.busy) state.current.onCancel();
    };
    dialog.addEventListener("cancel", cancel);
    if (!dialog.open) dialog.showModal();
    initialFocus?.current?.focus();
    return () => {
      dialog.removeEventListener("cancel", cancel);
      if (dialog.open) dialog.close();
      previous?.focus?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return (
    <dialog
      ref={ref}
      className={`modal ${className}`}
      aria-labelledby={labelledBy}
      onMouseDown={(e) => {
        // The dialog's own box is only its backdrop: its content fills it edge to edge.
        if (e.target === e.currentTarget && !state.current.busy) state.current.onCancel();
      }}
    >
      <div className="modal-body">{children}</div>
    </dialog>
  );
}

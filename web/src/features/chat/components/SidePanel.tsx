import { useEffect, useRef, useState, type ReactNode } from "react";

export const WIDE_PX = 1440;
export const SLIDE_OUT_MS = 300;

const TITLES = { favorites: ["★", "Избранное"], todos: ["📋", "Задачи"], data: ["📁", "Данные"], reasoning: ["💭", "Размышления"] } as const;
export type PanelName = keyof typeof TITLES;

interface Props {
  kind: PanelName;
  onClose: () => void;
  // The data panel's own step back (it answers whether it handled Escape).
  stepBack?: () => boolean;
  children: ReactNode;
}

// The frame of a side panel: slides in from the right; half width (only while the area is
// wider than 1,440 px), full screen and close. Escape, when no modal dialog is open, first
// lets the panel step back, then leaves full screen, then closes.
export function SidePanel({ kind, onClose, stepBack, children }: Props) {
  const ref = useRef<HTMLElement>(null);
  const [half, setHalf] = useState(false);
  const [full, setFull] = useState(false);
  const [wide, setWide] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const state = useRef({ full, leaving, stepBack });
  state.current = { full, leaving, stepBack };

  const close = () => {
    if (state.current.leaving) return;
    setLeaving(true);
    setTimeout(onClose, SLIDE_OUT_MS);
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    const area = ref.current?.parentElement;
    if (!area) return;
    const observer = new ResizeObserver(() => {
      const isWide = area.clientWidth > WIDE_PX;
      setWide(isWide);
      if (!isWide) setHalf(false);
    });
    observer.observe(area);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || document.querySelector("dialog[open]")) return;
      e.preventDefault();
      if (state.current.stepBack?.()) return;
      if (state.current.full) setFull(false);
      else closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const [icon, title] = TITLES[kind];
  const size = full ? " is-full" : half ? " is-half" : "";
  return (
    <aside ref={ref} className={`side-panel${size}${leaving ? " is-leaving" : ""}`} aria-label={title}>
      <div className="side-head">
        <span aria-hidden="true">{icon}</span>
        <h2>{title}</h2>
        <span className="spacer" />
        {wide && !full && (
          <button type="button" className="icon-button" aria-pressed={half} onClick={() => setHalf(!half)} title={half ? "Свернуть к обычному размеру" : "Развернуть на половину"} aria-label={half ? "Свернуть к обычному размеру" : "Развернуть на половину"}>
            ◫
          </button>
        )}
        <button type="button" className="icon-button" aria-pressed={full} onClick={() => setFull(!full)} title={full ? "Вернуть прежний размер" : "Полный экран"} aria-label={full ? "Вернуть прежний размер" : "Полный экран"}>
          □
        </button>
        <button type="button" className="icon-button" onClick={close} title="Закрыть (Esc)" aria-label="Закрыть (Esc)">
          ×
        </button>
      </div>
      <div className="side-body">{children}</div>
    </aside>
  );
}

import { memo, useState } from "react";
import { clockTime, durationText } from "../../../lib/format";
import { toolBlockHeader, type ToolEntry } from "../timeline-items";

function statusSign(e: ToolEntry) {
  if (e.status === "running") return <span className="dots dots-small" aria-label="Инструмент выполняется" />;
  return <span className={e.status === "error" ? "sign-error" : "sign-ok"}>{e.status === "error" ? "✕" : "✓"}</span>;
}

function EntryDetails({ e }: { e: ToolEntry }) {
  const start = clockTime(e.started_at);
  let when: string | null = null;
  if (e.completed_at) {
    const span = Date.parse(e.completed_at) - Date.parse(e.started_at ?? "");
    when = `→ ${clockTime(e.completed_at)}${Number.isFinite(span) && span >= 0 ? ` (${durationText(span)})` : ""}`;
  } else if (e.is_async) when = "работает...";
  else if (e.took) when = e.took;
  return (
    <div className="tool-details">
      <pre className="tool-args">{e.args_full || e.args_preview}</pre>
      <div className="tool-meta">
        {e.is_async && <span>async</span>}
        {start && <span>{start}</span>}
        {when && <span>{when}</span>}
        {e.status === "error" && <span className="sign-error">ошибка</span>}
      </div>
      {e.detail && <pre className="tool-detail">{e.detail}</pre>}
    </div>
  );
}

// A recorded batch of tool calls: folded to its header at first; one entry's details at a time.
export const ToolBlock = memo(function ToolBlock({ title, entries }: { title: string; entries: ToolEntry[] }) {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState<number | null>(null);
  return (
    <div className="tool-block">
      <button type="button" className="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span> {toolBlockHeader(title, entries)}
      </button>
      {open && (
        <ul className="tool-rows">
          {entries.map((e, i) => (
            <li key={e.call_id || i}>
              <button type="button" className="tool-row" aria-expanded={shown === i} onClick={() => setShown(shown === i ? null : i)}>
                {statusSign(e)}
                <span className={e.status === "error" ? "tool-name sign-error" : "tool-name"}>{e.tool}</span>
                <span className="tool-preview">{e.args_preview}</span>
                <span className="tool-took">{e.is_async ? "async" : e.took}</span>
                {e.detail && <span className="tool-preview">{e.detail}</span>}
              </button>
              {shown === i && <EntryDetails e={e} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
});

import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { sizeText } from "../../../lib/format";
import { useSelect } from "../../../lib/small-store";
import { THINKING_LEVELS, type ChatViewModel } from "../view/chat-view-model";
import type { ChatPort } from "../view/port";
import type { AgentCommand } from "../view/view-state";
import { menuKeys, usePopover } from "./use-popover";

const PLACEHOLDER: Record<string, string> = {
  thinking: "Анализирую...",
  running_tool: "Выполняю команду...",
  unresponsive: "Агент долго не отвечает...",
  idle: "Введите сообщение...",
};

function placeholder(busy: boolean, phase: string, retry: string): string {
  if (!busy) return "Введите сообщение...";
  if (phase === "retrying") return retry || "Повторяю запрос к модели...";
  return PLACEHOLDER[phase] ?? "Подождите ответа агента...";
}

const bare = (s: string) => s.replace(/^\/+/, "").toLowerCase();

// The key that focuses the input from anywhere, as the command list's footer names it.
export const FOCUS_SHORTCUT = "Ctrl+L";
export const FOCUS_SHORTCUT_ARIA = "Control+L";
export const isFocusShortcut = (e: Pick<globalThis.KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): boolean =>
  e.code === "KeyL" && e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;

// Commands shown for the input: only while it starts with "/" and has no space.
export function matchingCommands(input: string, commands: AgentCommand[]): AgentCommand[] {
  if (!input.startsWith("/") || /\s/.test(input) || commands.length === 0) return [];
  const typed = bare(input);
  return commands.filter((c) => bare(c.name).includes(typed));
}

function Attachments({ model }: { model: ChatViewModel }) {
  const files = useSelect(model.view, (s) => s.attachments);
  if (files.length === 0) return null;
  return (
    <ul className="attachments" aria-label="Вложения">
      {files.map((a, i) => (
        <li key={`${a.file.name}:${a.file.size}`} className="attachment">
          {a.preview ? <img src={a.preview} alt="" width={28} height={28} /> : <span aria-hidden="true">▤</span>}
          <span className="attachment-name">{a.file.name}</span>
          <span className="muted">{sizeText(a.file.size)}</span>
          <button type="button" className="icon-button" aria-label={`Убрать вложение ${a.file.name}`} title={`Убрать вложение ${a.file.name}`} onClick={() => model.removeFile(i)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

function Skills({ store }: { store: ChatPort }) {
  const runs = useSelect(store, (s) => s.activeSkillRuns);
  if (runs.length === 0) return null;
  return (
    <div className="skills" role="status">
      <span>{runs.length === 1 ? `Активен навык: ${runs[0].name}` : `Активно навыков: ${runs.length}`}</span>
      {runs.map((r) => (
        <span key={r.id} className="chip chip-static" title={r.goal ? `Цель: ${r.goal}` : "Активный навык"}>
          {` Активен навык: ${r.name}`}
        </span>
      ))}
    </div>
  );
}

function ThinkingLevelPicker({ model, disabled }: { model: ChatViewModel; disabled: boolean }) {
  const level = useSelect(model.view, (s) => s.thinkingLevel);
  const { open, setOpen, root } = usePopover();
  const current = THINKING_LEVELS.find((l) => l.value === level)!;
  return (
    <div ref={root} className="popover-anchor">
      <button type="button" className="chip" aria-haspopup="listbox" aria-expanded={open} disabled={disabled} title={`Глубина размышления: ${current.label}`} onClick={() => setOpen(!open)}>
        {current.short}
      </button>
      {open && (
        <div className="popover popover-up" role="listbox" aria-label="Глубина размышления" onKeyDown={menuKeys}>
          {THINKING_LEVELS.map((l) => (
            <button
              key={l.value}
              type="button"
              role="option"
              aria-selected={l.value === level}
              className="popover-item"
              autoFocus={l.value === level}
              onClick={() => {
                model.setThinkingLevel(l.value);
                setOpen(false);
                root.current?.querySelector<HTMLElement>("[aria-haspopup]")?.focus();
              }}
            >
              <strong>{l.label}</strong>
              <span className="muted">{l.description}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function Composer({ model, store }: { model: ChatViewModel; store: ChatPort }) {
  const input = useSelect(model.view, (s) => s.input);
  const commands = useSelect(model.view, (s) => s.commands);
  const sending = useSelect(model.view, (s) => s.sending);
  const uploading = useSelect(model.view, (s) => s.uploading);
  const hasFiles = useSelect(model.view, (s) => s.attachments.length > 0);
  const connected = useSelect(store, (s) => s.connected);
  const restMode = useSelect(store, (s) => s.restMode);
  const busy = useSelect(store, (s) => s.agentBusy);
  const phase = useSelect(store, (s) => s.agentPhase);
  const retry = useSelect(store, (s) => s.retryMessage);
  const stopping = useSelect(store, (s) => s.stopInFlight);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const [fullList, setFullList] = useState(false);
  const [closedFor, setClosedFor] = useState<string | null>(null);
  const [selected, setSelected] = useState(0);
  const [dragging, setDragging] = useState(false);
  const listId = useId();

  useEffect(() => {
    model.setInputFocus(() => textRef.current?.focus());
    return () => model.setInputFocus(null);
  }, [model]);

  // A conversation that opens while nothing else holds the focus is ready for typing.
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) textRef.current?.focus({ preventScroll: true });
  }, [store]);

  // The input stays editable while the agent works (only sending waits). When the focus fell to
  // the page from the composer (the send button gave way to "Стоп", "Стоп" pressed gave way to
  // "Отправить") or from the agent's question (answered, it goes), and nothing else took it
  // meanwhile, the input takes it back.
  const asking = useSelect(store, (s) => s.pendingAsk !== null);
  const hadFocus = useRef(false);
  useEffect(() => {
    const track = (e: FocusEvent) => {
      const t = e.target instanceof Element ? e.target : null;
      hadFocus.current = !!t && (!!rootRef.current?.contains(t) || t.closest(".ask") !== null);
    };
    document.addEventListener("focusin", track);
    return () => document.removeEventListener("focusin", track);
  }, []);
  useEffect(() => {
    const fell = () => hadFocus.current && (!document.activeElement || document.activeElement === document.body);
    if (!fell()) return;
    // After the next frame has laid the page out: the end of a turn changes much of it (the reply
    // into the history), and focusing before that would lay it all out in this task.
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => {
        if (fell()) textRef.current?.focus({ preventScroll: true });
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [busy, asking]);

  // The composer's shortcut, from anywhere on the page: Ctrl+L puts the focus in the input.
  // It is read by the key's place (KeyL), so it works in every keyboard layout (Ctrl+Д in the
  // Russian one); a modal dialog keeps the focus to itself.
  useEffect(() => {
    const key = (e: globalThis.KeyboardEvent) => {
      if (!isFocusShortcut(e) || e.isComposing || document.querySelector("dialog[open]")) return;
      e.preventDefault();
      textRef.current?.focus();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, []);

  // The input grows with its text up to 30 % of the window's height.
  useLayoutEffect(() => {
    const t = textRef.current;
    if (!t) return;
    t.style.height = "auto";
    t.style.height = `${Math.min(t.scrollHeight, window.innerHeight * 0.3)}px`;
  }, [input]);

  const typed = useMemo(() => matchingCommands(input, commands), [input, commands]);
  const list = fullList ? commands : closedFor === input ? [] : typed;
  const listOpen = list.length > 0;
  useEffect(() => setSelected(0), [input, fullList]);
  useEffect(() => {
    if (listOpen) document.getElementById(`${listId}-${selected}`)?.scrollIntoView({ block: "nearest" });
  }, [listOpen, listId, selected]);

  useEffect(() => {
    if (!listOpen) return;
    const outside = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) {
        setFullList(false);
        setClosedFor(model.state.input);
      }
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [listOpen, model]);

  const online = connected || restMode;
  const canSend = (input.trim() !== "" || hasFiles) && online && !busy && !uploading && !sending;
  const attachDisabled = !connected || busy || uploading || sending;

  const pick = (c: AgentCommand) => {
    model.composing = false;
    model.notifyExternalTextChange(c.name);
    setFullList(false);
    setClosedFor(c.name);
    if (!busy && !model.send.isSending) void model.send.sendMessage();
  };

  // The open list's keys, from the input or the "Команды" button: arrows move the selection
  // (wrapping), Enter picks, Escape closes. True when the key was the list's.
  const listKeys = (e: KeyboardEvent<HTMLElement>): boolean => {
    if (!listOpen) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      setSelected((selected + step + list.length) % list.length);
      return true;
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      pick(list[Math.min(selected, list.length - 1)]);
      return true;
    }
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      setFullList(false);
      setClosedFor(input);
      return true;
    }
    return false;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (listKeys(e)) return;
    if (e.key === "PageUp" || e.key === "PageDown") {
      e.preventDefault();
      model.scroll.page(e.key === "PageDown" ? 1 : -1);
      return;
    }
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      if (e.nativeEvent.isComposing || model.composing || busy || sending) return;
      void model.send.sendMessage();
    }
  };

  return (
    <div
      ref={rootRef}
      className={`composer${dragging ? " is-dragging" : ""}`}
      onDragEnter={(e) => {
        if (e.dataTransfer.types.includes("Files")) setDragging(true);
      }}
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes("Files")) e.preventDefault();
      }}
      onDragLeave={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node)) setDragging(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (!sending) model.addFiles([...e.dataTransfer.files]);
      }}
    >
      {dragging && <div className="drop-overlay">Перетащите файлы сюда</div>}
      <Skills store={store} />
      <Attachments model={model} />
      {listOpen && (
        <div className="commands-box">
        <ul className="commands" id={listId} role="listbox" aria-label="Команды агента" aria-activedescendant={`${listId}-${Math.min(selected, list.length - 1)}`} tabIndex={0} onKeyDown={listKeys}>
          {list.map((c, i) => (
            <li
              key={c.name}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === selected}
              className="popover-item"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => pick(c)}
            >
              <strong>{c.name}</strong>
              <span className="muted">{c.description}</span>
            </li>
          ))}
        </ul>
        <p className="commands-footer muted">
          <span className="commands-keys">
            <kbd>↑</kbd> <kbd>↓</kbd> выбор · <kbd>Enter</kbd> отправить · <kbd>Esc</kbd> закрыть ·{" "}
          </span>
          <kbd>{FOCUS_SHORTCUT}</kbd> — к полю ввода из любого места
        </p>
        </div>
      )}
      <textarea
        ref={textRef}
        className="composer-input"
        rows={1}
        value={input}
        aria-label="Сообщение"
        aria-controls={listOpen ? listId : undefined}
        aria-activedescendant={listOpen ? `${listId}-${Math.min(selected, list.length - 1)}` : undefined}
        aria-keyshortcuts={FOCUS_SHORTCUT_ARIA}
        placeholder={placeholder(busy, phase, retry)}
        onChange={(e) => {
          if (fullList) setFullList(false);
          setClosedFor(null);
          model.onInput(e.target.value);
        }}
        onKeyDown={onKeyDown}
        onCompositionStart={() => (model.composing = true)}
        onCompositionEnd={() => model.onCompositionSettled()}
        onPaste={(e) => {
          const files = [...e.clipboardData.files];
          if (files.length > 0) {
            e.preventDefault();
            model.addFiles(files);
          }
        }}
      />
      <div className="composer-bar">
        <input ref={fileRef} type="file" multiple hidden onChange={(e) => {
          model.addFiles([...(e.target.files ?? [])]);
          e.target.value = "";
        }} />
        <button
          type="button"
          className="chip"
          disabled={attachDisabled}
          title={restMode ? "Вложения недоступны: нет прямого подключения (WebSocket)" : "Прикрепить файл"}
          onClick={() => fileRef.current?.click()}
        >
          Файл
        </button>
        <button
          type="button"
          className="chip"
          title="Команды агента"
          aria-pressed={fullList}
          disabled={!connected || busy || sending || commands.length === 0}
          onClick={() => setFullList(!fullList)}
          onKeyDown={listKeys}
        >
          / Команды
        </button>
        <ThinkingLevelPicker model={model} disabled={!connected || busy} />
        <span className="spacer" />
        {busy && online ? (
          <button type="button" className="button button-danger" title="Остановить ответ агента и выполнение инструментов" disabled={stopping} onClick={() => void model.stop()}>
            {stopping ? "Останавливаем…" : "Стоп"}
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={!canSend} onClick={() => void model.send.sendMessage()}>
            {uploading && <span className="spinner" aria-hidden="true" />}
            Отправить
          </button>
        )}
      </div>
    </div>
  );
}

import { useEffect, useState, useSyncExternalStore } from "react";
import { Avatar } from "../../../components/ui/Avatar";
import { api } from "../../../lib/api/operations";
import { useSelect } from "../../../lib/small-store";
import { todos } from "../stores";
import type { ChatViewModel } from "../view/chat-view-model";
import type { ChatPort } from "../view/port";
import { agentLabel, type AgentModel } from "../view/view-state";
import { agentColor } from "./MessageBubble";
import { menuKeys, usePopover } from "./use-popover";

interface Provider {
  id: number;
  name: string;
  display_name: string;
}

let providersOnce: Promise<Provider[] | null> | null = null;
function loadProviders(): Promise<Provider[] | null> {
  providersOnce ??= api.providerConfigs.list().catch(
    () => {
      console.warn("ChatHeader: не удалось загрузить providerConfigs");
      providersOnce = null;
      return null;
    },
  );
  return providersOnce;
}

const modelName = (m: AgentModel) => m.display_name || m.name || "Модель";
const byName = (a: string, b: string) => a.toLowerCase().localeCompare(b.toLowerCase());

// The models grouped by provider: groups by the provider's name, models by their own.
export function groupModels(models: AgentModel[], providers: Provider[] | null): { title: string | null; models: AgentModel[] }[] {
  const sorted = [...models].sort((a, b) => byName(modelName(a), modelName(b)));
  if (!providers) return [{ title: null, models: sorted }];
  const groups = new Map<string, AgentModel[]>();
  for (const m of sorted) {
    const p = providers.find((x) => x.id === m.provider_id);
    const title = p?.display_name || p?.name || "Другой провайдер";
    groups.set(title, [...(groups.get(title) ?? []), m]);
  }
  return [...groups.entries()].sort(([a], [b]) => byName(a, b)).map(([title, list]) => ({ title, models: list }));
}

function AgentPicker({ model }: { model: ChatViewModel }) {
  const agents = useSelect(model.view, (s) => s.agents);
  const selected = useSelect(model.view, (s) => s.selectedAgent);
  const { open, setOpen, root } = usePopover();
  const current = agents.find((a) => a.id === selected);
  const label = agentLabel(current);
  const face = (size: number, a = current) => (
    <Avatar kind="agents" id={a?.id} path={a?.avatar_path} size={size} name={agentLabel(a)} background={agentColor(a?.id ?? 0)} />
  );
  if (agents.length <= 1) {
    return (
      <div className="agent-current">
        {face(36)}
        <span className="agent-name">{label}</span>
      </div>
    );
  }
  return (
    <div ref={root} className="popover-anchor">
      <button type="button" className="agent-button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        {face(36)}
        <span className="agent-name">{label}</span>
        <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <div className="popover" role="listbox" aria-label="Агенты" onKeyDown={menuKeys}>
          {agents.map((a) => (
            <button
              key={a.id}
              type="button"
              role="option"
              aria-selected={a.id === selected}
              className="popover-item popover-row"
              autoFocus={a.id === selected}
              onClick={() => {
                setOpen(false);
                void model.switchTo(a.id);
              }}
            >
              {face(28, a)}
              <span>{agentLabel(a)}</span>
              {a.id === selected && <span aria-hidden="true">✓</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function ModelPicker({ model }: { model: ChatViewModel }) {
  const models = useSelect(model.view, (s) => s.agentModels);
  const selectedId = useSelect(model.view, (s) => s.selectedModelId);
  const [providers, setProviders] = useState<Provider[] | null>(null);
  const { open, setOpen, root } = usePopover();
  useEffect(() => {
    let live = true;
    void loadProviders().then((p) => live && setProviders(p));
    return () => {
      live = false;
    };
  }, []);
  if (models.length <= 1) return null;
  const current = models.find((m) => m.id === selectedId);
  const choose = (id: number | null) => {
    setOpen(false);
    void model.handleModelSwitch(id);
  };
  return (
    <div ref={root} className="popover-anchor">
      <button type="button" className="chip model-button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        {current ? modelName(current) : "Модель"} <span aria-hidden="true">▾</span>
      </button>
      {open && (
        <div className="popover popover-models" role="listbox" aria-label="Выбор модели" onKeyDown={menuKeys}>
          <div className="popover-title">Выбор модели</div>
          <button type="button" className="popover-item" role="option" aria-selected={selectedId === null} onClick={() => choose(null)}>
            По умолчанию
          </button>
          {groupModels(models, providers).map((g) => (
            <div key={g.title ?? ""} role="group" aria-label={g.title ?? undefined}>
              {g.title && <div className="popover-group">{g.title}</div>}
              {g.models.map((m) => (
                <button key={m.id} type="button" className="popover-item" role="option" aria-selected={m.id === selectedId} onClick={() => choose(m.id)}>
                  {modelName(m)}
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export function ChatHeader({ model, store, onNewTopic }: { model: ChatViewModel; store: ChatPort; onNewTopic: () => void }) {
  const agent = useSelect(model.view, (s) => s.selectedAgent);
  const panel = useSelect(model.view, (s) => s.panel);
  const busy = useSelect(store, (s) => s.agentBusy);
  useSyncExternalStore(todos.subscribe, () => todos.version);
  const sum = agent !== null ? todos.summary(agent) : null;
  const todoTitle = sum && sum.active > 0 ? `Задачи агента: ${sum.completed} из ${sum.active} выполнено` : "Задачи агента";
  const actions = [
    { key: "topic", label: "Новая тема", title: "Очистить контекст текущего топика (сообщения и эпизодические факты)", disabled: busy, run: onNewTopic, pressed: undefined },
    { key: "data", label: "Данные", title: "Данные workspace", disabled: false, run: () => model.togglePanel("data"), pressed: panel === "data" },
    { key: "favorites", label: "Избранное", title: "Избранные сообщения", disabled: false, run: () => model.togglePanel("favorites"), pressed: panel === "favorites" },
    { key: "todos", label: "Задачи", title: todoTitle, disabled: false, run: () => model.togglePanel("todos"), pressed: panel === "todos" },
  ];
  const menu = usePopover();
  return (
    <header className="chat-header">
      <AgentPicker model={model} />
      <ModelPicker model={model} />
      <span className="spacer" />
      <div className="header-actions">
        {actions.map((a) => (
          <button key={a.key} type="button" className="chip" title={a.title} disabled={a.disabled} aria-pressed={a.pressed} onClick={a.run}>
            {a.label}
            {a.key === "todos" && sum && sum.active > 0 && (
              <span className={`badge${sum.completed === sum.active ? " is-done" : ""}`}>
                {sum.completed}/{sum.active}
              </span>
            )}
          </button>
        ))}
      </div>
      <div ref={menu.root} className="popover-anchor header-menu">
        <button type="button" className="chip" aria-haspopup="menu" aria-expanded={menu.open} onClick={() => menu.setOpen(!menu.open)}>
          Действия ▾
        </button>
        {menu.open && (
          <div className="popover popover-right" role="menu" aria-label="Действия" onKeyDown={menuKeys}>
            {actions.map((a) => (
              <button
                key={a.key}
                type="button"
                role="menuitem"
                className="popover-item"
                title={a.title}
                disabled={a.disabled}
                onClick={() => {
                  menu.setOpen(false);
                  a.run();
                }}
              >
                {a.label}
              </button>
            ))}
          </div>
        )}
      </div>
    </header>
  );
}

import { useEffect, useState, useSyncExternalStore } from "react";
import { todos } from "../stores";

const SIGNS: Record<string, [string, string]> = {
  completed: ["✓", "Готово"],
  in_progress: ["•", "В работе"],
  cancelled: ["✕", "Отменено"],
  pending: ["○", "Ожидает"],
};

export function TodosPanel({ agentId }: { agentId: number }) {
  const [loading, setLoading] = useState(true);
  useSyncExternalStore(todos.subscribe, () => todos.version);
  useEffect(() => {
    let live = true;
    setLoading(true);
    void todos.loadFor(agentId).finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [agentId]);
  const items = todos.list(agentId);
  const sum = todos.summary(agentId);
  if (loading && items.length === 0) return <div className="muted">Загрузка…</div>;
  if (items.length === 0) {
    return (
      <div className="panel-empty">
        <p aria-hidden="true">📋</p>
        <p>Список задач пуст</p>
        <p className="muted">Агент будет использовать задачи для планирования сложных многошаговых запросов.</p>
      </div>
    );
  }
  const percent = Math.round((sum.completed / sum.total) * 100);
  return (
    <div className="todos">
      <div className="todo-progress">
        <span>
          {sum.completed}/{sum.total}
        </span>
        <span className="bar" aria-hidden="true">
          <span style={{ width: `${percent}%` }} />
        </span>
        <span>{percent}%</span>
      </div>
      <ul className="todo-list">
        {items.map((t) => (
          <li key={t.id} className={`todo is-${t.status}`}>
            <span className="todo-sign" role="img" aria-label={SIGNS[t.status][1]}>
              {SIGNS[t.status][0]}
            </span>
            <span className="todo-content">{t.content}</span>
            {t.priority === "high" && t.status !== "completed" && t.status !== "cancelled" && (
              <span className="todo-high" title="Высокий приоритет">
                !
              </span>
            )}
          </li>
        ))}
      </ul>
      <div className="todo-footer muted">
        <span>Готово: {sum.completed}</span>
        <span>В работе: {sum.inProgress}</span>
        <span>Всего: {sum.total}</span>
      </div>
    </div>
  );
}

// The agents' todo lists: loaded from the server, or pushed by the chat (todo.updated). Only
// well-formed items are kept.
import { Emitter } from "./emitter";

export type TodoStatus = "pending" | "in_progress" | "completed" | "cancelled";
export type TodoPriority = "high" | "medium" | "low";

export interface TodoItem {
  id: number;
  agent_id: number;
  position: number;
  content: string;
  status: TodoStatus;
  priority: TodoPriority;
  created_at: string;
  updated_at: string;
}

export interface TodoSummary {
  total: number;
  completed: number;
  inProgress: number;
  cancelled: number;
  active: number;
}

const STATUSES = new Set(["pending", "in_progress", "completed", "cancelled"]);
const PRIORITIES = new Set(["high", "medium", "low"]);

export function isTodoItem(v: unknown): v is TodoItem {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const t = v as Record<string, unknown>;
  return (
    typeof t.id === "number" &&
    typeof t.agent_id === "number" &&
    typeof t.position === "number" &&
    typeof t.content === "string" &&
    typeof t.created_at === "string" &&
    typeof t.updated_at === "string" &&
    STATUSES.has(t.status as string) &&
    PRIORITIES.has(t.priority as string)
  );
}

export type LoadTodos = (agentId: number) => Promise<unknown>;

export class TodosStore extends Emitter {
  private lists = new Map<number, TodoItem[]>();
  // Per agent, increased by every load and push: a load's answer is taken only when nothing
  // newer has started or arrived since it was asked for, so the newest list wins.
  private changes = new Map<number, number>();

  constructor(private readonly load: LoadTodos) {
    super();
  }

  private nextChange(agentId: number): number {
    const n = (this.changes.get(agentId) ?? 0) + 1;
    this.changes.set(agentId, n);
    return n;
  }

  async loadFor(agentId: number): Promise<void> {
    const mine = this.nextChange(agentId);
    try {
      const items = await this.load(agentId);
      if (this.changes.get(agentId) !== mine) return;
      this.lists.set(agentId, Array.isArray(items) ? items.filter(isTodoItem) : []);
      this.emit();
    } catch {
      // The list stays as it was; the next push or load brings it up to date.
    }
  }

  push(agentId: number, value: unknown): void {
    this.nextChange(agentId);
    if (!Array.isArray(value)) {
      this.lists.set(agentId, []);
    } else {
      const kept = value.filter(isTodoItem);
      if (kept.length !== value.length) {
        console.warn(`todo.updated: dropped ${value.length - kept.length}/${value.length} malformed items for agent ${agentId}`);
      }
      this.lists.set(agentId, kept);
    }
    this.emit();
  }

  list(agentId: number): TodoItem[] {
    return this.lists.get(agentId) ?? [];
  }

  isLoaded(agentId: number): boolean {
    return this.lists.has(agentId);
  }

  summary(agentId: number): TodoSummary {
    const items = this.list(agentId);
    const count = (s: TodoStatus) => items.filter((t) => t.status === s).length;
    const cancelled = count("cancelled");
    return {
      total: items.length,
      completed: count("completed"),
      inProgress: count("in_progress"),
      cancelled,
      active: items.length - cancelled,
    };
  }
}

// The devices panel's state: the user's agents and devices, the selected agent's execution
// context, and the choice, clearing and revoking of a device. Every change of the context
// names the revision it was based on; the server refuses one that raced with another (412)
// or that comes while the agent runs a turn (409).
//
// Answers may come back in any order: a context load carries a number and only the newest
// one, for the agent still selected, may change the panel.
import type { Agent, ExecutionContext } from "../../lib/api/operations";
import { SmallStore } from "../../lib/small-store";

export interface Device {
  id: number | string;
  node_uuid: string;
  name: string;
  os: string;
  arch: string;
  connected: boolean;
  last_seen_at: string;
  state: string;
}

export interface DevicesApi {
  listAgents(): Promise<Agent[]>;
  listNodes(): Promise<unknown>;
  getContext(agent: number): Promise<unknown>;
  setContextNode(context: number | string, revision: number, nodeUuid: string): Promise<unknown>;
  revoke(device: number | string): Promise<unknown>;
}

export interface DevicesState {
  agents: Agent[];
  agentId: number | null;
  devices: Device[];
  context: ExecutionContext | null;
  loading: boolean;
  loadError: string;
  actionError: string;
  // The device whose row the action error belongs to (its node_uuid); null: the list's.
  actionAt: string | null;
  // The device being chosen: its node_uuid, "" while the choice is being cleared, null when
  // no choice is under way.
  choosing: string | null;
  revokeTarget: Device | null;
  revoking: boolean;
}

export const TEXT = {
  agentGone: "Агент недоступен — список агентов перечитан",
  agentsUnreadable: "Агент недоступен — не удалось перечитать список агентов",
  noContext: "Контекст выполнения недоступен — повторите позже",
  busy: "Агент выполняет ход — завершите или остановите его, затем повторите смену устройства.",
  changed: "Данные изменились — перечитываю…",
};

const statusOf = (err: unknown): number =>
  typeof err === "object" && err !== null && typeof (err as { status?: unknown }).status === "number"
    ? (err as { status: number }).status
    : 0;
const messageOf = (err: unknown): string => (err instanceof Error ? err.message : String(err));

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function readDevices(list: unknown): Device[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObj).map((d) => ({
    id: typeof d.id === "number" || typeof d.id === "string" ? d.id : str(d.node_uuid),
    node_uuid: str(d.node_uuid),
    name: str(d.name),
    os: str(d.os),
    arch: str(d.arch),
    connected: d.connected === true,
    last_seen_at: str(d.last_seen_at),
    state: str(d.state),
  }));
}

export function readContext(v: unknown): ExecutionContext | null {
  if (!isObj(v) || !(typeof v.id === "number" || (typeof v.id === "string" && v.id !== "")) || typeof v.revision !== "number") return null;
  const selected = str(v.selected_node_uuid);
  return { id: v.id, revision: v.revision, selected_node_uuid: selected === "" ? null : selected, busy: v.busy === true };
}

export class DevicesStore {
  private readonly store = new SmallStore<DevicesState>({
    agents: [],
    agentId: null,
    devices: [],
    context: null,
    loading: true,
    loadError: "",
    actionError: "",
    actionAt: null,
    choosing: null,
    revokeTarget: null,
    revoking: false,
  });
  private loadCounter = 0;

  constructor(private readonly api: DevicesApi) {}

  subscribe = this.store.subscribe;

  getState = this.store.getState;
  private get state(): DevicesState {
    return this.store.getState();
  }

  private set(patch: Partial<DevicesState>): void {
    this.store.set(patch);
  }

  // On opening and by "Повторить".
  async fullLoad(): Promise<void> {
    this.set({ loading: true, loadError: "" });
    let agents: Agent[];
    try {
      agents = await this.api.listAgents();
    } catch (err) {
      this.set({ loading: false, loadError: messageOf(err) });
      return;
    }
    this.set({ agents, agentId: this.state.agentId ?? agents[0]?.id ?? null });
    await this.loadContext();
  }

  // `keepActionError`: a reload after a 412 keeps its "перечитываю…" text on screen.
  async loadContext(keepActionError = false): Promise<void> {
    const n = ++this.loadCounter;
    const a = this.state.agentId;
    this.set({ loading: true, ...(keepActionError ? {} : { actionError: "" }) });
    const stale = () => n !== this.loadCounter || this.state.agentId !== a;
    if (a === null) {
      this.set({ devices: [], context: null, loading: false });
      return;
    }
    try {
      const [list, context] = await Promise.all([this.api.listNodes(), this.api.getContext(a)]);
      if (stale()) return;
      this.set({ devices: readDevices(list), context: readContext(context), loadError: "" });
    } catch (err) {
      if (stale()) return;
      if (statusOf(err) === 404) {
        await this.agentGone(n, a);
        return;
      }
      this.set({ loadError: messageOf(err) });
    } finally {
      if (n === this.loadCounter) this.set({ loading: false });
    }
  }

  // The agent's context is gone (404): the agent was deleted on the server. The list of
  // agents is read again and, when the agent is no longer there, the first one is taken.
  private async agentGone(n: number, a: number): Promise<void> {
    this.set({ loadError: TEXT.agentGone, devices: [], context: null });
    let list: Agent[];
    try {
      list = await this.api.listAgents();
    } catch {
      if (n === this.loadCounter && this.state.agentId === a) this.set({ loadError: TEXT.agentsUnreadable });
      return;
    }
    if (n !== this.loadCounter || this.state.agentId !== a) return;
    this.set({ agents: list });
    if (list.some((x) => x.id === a)) return;
    const next = list[0]?.id ?? null;
    this.set({ agentId: next });
    if (next !== null) {
      this.set({ loadError: "" });
      await this.loadContext();
    }
  }

  // A quiet reread while the panel is open: no "Загрузка…", the action error stays, and
  // nothing happens while a choice or a revocation is under way or before the first load.
  async refresh(): Promise<void> {
    const s = this.state;
    if (s.choosing !== null || s.revoking || s.agentId === null || s.loadError !== "") return;
    await this.loadContext(true);
  }

  selectAgent(id: number): void {
    this.set({ agentId: id, devices: [], context: null, loadError: "" });
    void this.loadContext();
  }

  // Chooses a device for the selected agent, or clears the choice with "".
  async choose(nodeUuid: string): Promise<void> {
    const ctx = this.state.context;
    if (!ctx) {
      this.set({ actionError: TEXT.noContext });
      return;
    }
    const a = this.state.agentId;
    // Clearing happens on the chosen device's row.
    const at = nodeUuid === "" ? ctx.selected_node_uuid : nodeUuid;
    this.set({ choosing: nodeUuid, actionError: "", actionAt: at });
    try {
      const next = readContext(await this.api.setContextNode(ctx.id, ctx.revision, nodeUuid));
      if (this.state.agentId === a && next) this.set({ context: next });
    } catch (err) {
      // An answer about an agent the user has left says nothing about the one shown now.
      if (this.state.agentId !== a) return;
      const status = statusOf(err);
      if (status === 409) {
        this.set({ actionError: TEXT.busy });
      } else if (status === 412) {
        this.set({ actionError: TEXT.changed });
        void this.loadContext(true);
      } else {
        this.set({ actionError: messageOf(err) });
      }
    } finally {
      this.set({ choosing: null });
    }
  }

  askRevoke = (device: Device | null): void => this.set({ revokeTarget: device });

  // The device leaves the list (as revoked) only once the server has confirmed it.
  async confirmRevoke(): Promise<void> {
    const device = this.state.revokeTarget;
    if (!device || this.state.revoking) return;
    this.set({ revoking: true });
    try {
      await this.api.revoke(device.id);
      this.set({ revokeTarget: null });
      await this.loadContext();
    } catch (err) {
      this.set({ actionError: messageOf(err), actionAt: device.node_uuid, revokeTarget: null });
    } finally {
      this.set({ revoking: false });
    }
  }
}

// The badge of the device that is this computer.
export const THIS_COMPUTER = "этот компьютер";
// The revoke dialog's warning when the device is this computer.
export const THIS_COMPUTER_WARNING = "Это устройство — этот компьютер. Локальные инструменты на нём отключатся.";

export interface DeviceRow {
  chosen: boolean;
  badges: string[];
  detail: string;
  // For this computer: what confines the tools here ("" for other devices).
  note: string;
  // The choice button: absent for a revoked device that is not the chosen one.
  button: { label: string; action: "clear" | "choose"; disabled: boolean } | null;
}

// What one device's row shows, given the context and the choice under way.
export function deviceRow(
  d: Device,
  ctx: ExecutionContext | null,
  choosing: string | null,
  now: number,
  relative: (when: string, now: number) => string,
  thisNode = "",
  thisSandbox = "",
): DeviceRow {
  const chosen = ctx !== null && ctx.selected_node_uuid !== null && d.node_uuid === ctx.selected_node_uuid;
  const active = d.state === "active";
  const badges = [
    ...(thisNode !== "" && d.node_uuid === thisNode ? [THIS_COMPUTER] : []),
    ...(chosen ? ["активная Node агента"] : []),
    ...(active ? [] : ["отозвано"]),
    d.connected ? "подключено" : "офлайн",
  ];
  const parts = [d.os || "ОС?"];
  if (d.arch) parts.push(d.arch);
  if (!d.connected && d.last_seen_at) {
    const rel = relative(d.last_seen_at, now);
    if (rel) parts.push(`был в сети ${rel}`);
  }
  const disabled = choosing !== null || ctx?.busy === true;
  let button: DeviceRow["button"] = null;
  if (chosen) button = { label: choosing === "" ? "Снимаю…" : "Снять выбор", action: "clear", disabled };
  else if (active) button = { label: choosing === d.node_uuid ? "Выбираю…" : "Выбрать Node", action: "choose", disabled };
  const note = thisNode !== "" && d.node_uuid === thisNode ? thisSandbox : "";
  return { chosen, badges, detail: parts.join(" · "), note, button };
}

export const agentLabel = (a: Agent): string => (a.soul_name ? a.soul_name : a.name);

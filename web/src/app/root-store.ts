// The root's state and everything that changes it: the status poll, connect, logout, the
// local-tools switch, the panel buttons and the server page sections. The page runs on one
// thread; answers may come back in any order, so each kind of call carries a counter and an
// answer whose number is no longer current is dropped.
import { errorText, type AppBridge } from "../lib/bridge/app";
import type { ServerPageSection, SessionState } from "../lib/bridge/types";
import { hostAdapter, type RequestAdapter } from "../lib/api/adapter";
import { clearServerBases, setServerBases } from "../lib/server-base";
import { SmallStore } from "../lib/small-store";
import type { PanelName, UpdateController } from "../features/update/controller";
import { DisplayNameFetcher } from "./display-name";
import { sandboxText } from "../lib/bridge/sandbox";

export const POLL_MS = 3000;
// The tools switch's tooltip: what it does (or why it cannot), then what confines the tools.
export const toolsTitle = (nodeSupported: boolean, kernelSandbox: boolean): string =>
  `${nodeSupported ? TOOLS_TITLE : TOOLS_UNSUPPORTED}\n${sandboxText(kernelSandbox)}`;
export const TOOLS_TITLE = "Локальные инструменты: исполнять команды агента на этом компьютере";
export const TOOLS_UNSUPPORTED = "Сервер не поддерживает локальные инструменты — обновите сервер Quillmere";

export interface RootState {
  hosted: boolean;
  session: SessionState | null;
  version: string;
  generalError: string;
  toolsError: string;
  activePanel: PanelName | null;
  sections: ServerPageSection[];
  sectionsError: string;
  sectionsLoading: boolean;
  serverURL: string;
  token: string;
  submitting: boolean;
  otherServerChosen: boolean;
  formTouched: boolean;
  displayName: string;
  thisNode: string; // this computer's device identifier, to mark it among the devices
  kernelSandbox: boolean; // the kernel confines the tool workers on this computer
}

export interface RootDeps {
  app: AppBridge | null; // null: the page was opened outside its hosts
  update: UpdateController;
  registerAdapter: (adapter: RequestAdapter) => void;
  loadProfile: () => Promise<{ display_name?: unknown }>;
  now?: () => number;
}

export class RootStore {
  private readonly store: SmallStore<RootState>;
  private statusCounter = 0;
  private sectionsCounter = 0;
  private adapterRegistered = false;
  private sectionsFor = ""; // the connection ("{server_url}#{user_id}") the sections were asked for
  readonly displayName: DisplayNameFetcher;

  constructor(private readonly deps: RootDeps) {
    this.store = new SmallStore<RootState>({
      hosted: deps.app !== null,
      session: null,
      version: "dev",
      generalError: "",
      toolsError: "",
      activePanel: null,
      sections: [],
      sectionsError: "",
      sectionsLoading: false,
      serverURL: "",
      token: "",
      submitting: false,
      otherServerChosen: false,
      formTouched: false,
      displayName: "",
      thisNode: "",
      kernelSandbox: false,
    });
    this.displayName = new DisplayNameFetcher({
      session: () => this.state.session,
      load: deps.loadProfile,
      now: deps.now ?? (() => Date.now()),
      onChange: () => this.set({ displayName: this.displayName.name }),
    });
  }

  get app(): AppBridge | null {
    return this.deps.app;
  }

  subscribe = (fn: () => void): (() => void) => this.store.subscribe(fn);
  getState = (): RootState => this.store.getState();
  private get state(): RootState {
    return this.store.getState();
  }

  private set(patch: Partial<RootState>): void {
    this.store.set(patch);
  }

  // Starts the status poll when the page is hosted; returns the function that stops it.
  start(): () => void {
    if (!this.deps.app) return () => {};
    void this.poll();
    const timer = setInterval(() => void this.poll(), POLL_MS);
    return () => clearInterval(timer);
  }

  async poll(): Promise<void> {
    const app = this.deps.app;
    if (!app) return;
    const n = ++this.statusCounter;
    try {
      const status = await app.Status();
      if (n !== this.statusCounter) return;
      const session = status.session;
      this.set({
        session: sameSession(this.state.session, session) ? this.state.session : session,
        version: status.version,
        thisNode: status.nodeUUID ?? "",
        kernelSandbox: status.kernelSandbox === true,
        generalError: "",
        ...(session.state !== "connecting" ? { otherServerChosen: false } : {}),
      });
      this.deps.update.onStatus(status.updateVersion, status.defaultUpdateURL, status.updateByPackageManager === true);
      if (session.state === "connected") this.connectedSteps(session.server_url);
    } catch (err) {
      if (n !== this.statusCounter) return;
      this.set({ generalError: errorText(err) });
    }
  }

  private connectedSteps(serverURL: string): void {
    if (!this.adapterRegistered && this.deps.app) {
      this.deps.registerAdapter(hostAdapter(this.deps.app));
      this.adapterRegistered = true;
    }
    setServerBases(serverURL);
    this.displayName.fetchIfDue();
    // The panel may have stayed open across a logout; another user's list must not stay up.
    if (this.state.activePanel === "serverpages" && this.sectionsFor !== connectionKey(this.state.session)) {
      void this.loadSections();
    }
    this.set({ token: "" });
  }

  async connect(): Promise<void> {
    const app = this.deps.app;
    if (!app || this.state.submitting) return;
    this.statusCounter++;
    this.set({ submitting: true, generalError: "" });
    try {
      const session = await app.Connect(this.state.serverURL, this.state.token);
      this.statusCounter++;
      this.set({ session, toolsError: "" });
      this.connectedSteps(session.server_url);
    } catch (err) {
      this.set({ generalError: errorText(err) });
    } finally {
      this.set({ submitting: false });
    }
  }

  async logout(): Promise<void> {
    const app = this.deps.app;
    if (!app) return;
    this.statusCounter++;
    try {
      await app.Logout();
      this.statusCounter++;
      this.displayName.reset();
      clearServerBases();
      this.set({ session: null, generalError: "", toolsError: "" });
    } catch (err) {
      this.set({ generalError: errorText(err) });
    }
  }

  async setToolsEnabled(v: boolean): Promise<void> {
    const app = this.deps.app;
    const session = this.state.session;
    if (!app) return;
    if (v && !session?.node_supported) {
      this.set({ toolsError: TOOLS_UNSUPPORTED });
      return;
    }
    this.statusCounter++;
    try {
      await app.SetToolsEnabled(v);
      // A poll that started while the switch was being stored may answer with the old value.
      this.statusCounter++;
      const current = this.state.session;
      this.set({
        session: current ? { ...current, tools_enabled: v } : current,
        generalError: "",
        toolsError: "",
      });
    } catch (err) {
      this.set({ toolsError: errorText(err) });
    }
  }

  togglePanel(p: PanelName): void {
    const previous = this.state.activePanel;
    const active = previous === p ? null : p;
    this.set({ activePanel: active });
    this.deps.update.onPanelSwitched(previous, active);
    if (previous === "profile" && active !== "profile") this.displayName.reload();
    if (active === "serverpages") void this.loadSections();
    this.deps.update.maybeAutoCheck();
  }

  async loadSections(): Promise<void> {
    const app = this.deps.app;
    if (!app) return;
    const n = ++this.sectionsCounter;
    this.sectionsFor = connectionKey(this.state.session);
    this.set({ sectionsError: "", sectionsLoading: true });
    try {
      const sections = await app.ServerPages();
      if (n === this.sectionsCounter) this.set({ sections });
    } catch (err) {
      if (n === this.sectionsCounter) this.set({ sections: [], sectionsError: errorText(err) });
    } finally {
      if (n === this.sectionsCounter) this.set({ sectionsLoading: false });
    }
  }

  // Opens a server page for the chat view; its failure shows in the general error line.
  async openServerPage(path: string): Promise<void> {
    const app = this.deps.app;
    if (!app) return;
    try {
      await app.OpenServerPage(path);
    } catch (err) {
      this.set({ generalError: errorText(err) });
    }
  }

  setServerURL = (serverURL: string): void => this.set({ serverURL, formTouched: true });
  setToken = (token: string): void => this.set({ token, formTouched: true });
  touchForm = (): void => this.set({ formTouched: true });
  chooseOtherServer = (): void => this.set({ otherServerChosen: true });
}

const connectionKey = (s: SessionState | null): string =>
  s?.state === "connected" ? `${s.server_url}#${s.user_id}` : "";

// Polls return equal snapshots most of the time; keeping the old object spares the view a
// render and keeps the layout still.
function sameSession(a: SessionState | null, b: SessionState): boolean {
  if (!a) return false;
  return (Object.keys(b) as (keyof SessionState)[]).every((k) => a[k] === b[k]);
}

// The update controller: the state of the update panel and the top bar's badge. It receives
// every status poll, learns which panel was left, runs the automatic check when the panel is
// opened, and carries out checks and the installation through the host. The install button
// needs two clicks: the first arms it, a second one at least 500 ms later installs.
import { errorText, type AppBridge } from "../../lib/bridge/app";
import { notifications } from "../../lib/notifications";
import { pageExit } from "../../lib/page-exit";
import { SmallStore } from "../../lib/small-store";

export type PanelName = "activity" | "devices" | "serverpages" | "profile" | "update";

export interface UpdateInfo {
  version: string;
  activeCalls: number;
  url: string;
}

export interface UpdateState {
  updateInfo: UpdateInfo | null;
  checking: boolean;
  applying: boolean;
  error: string;
  badgeVersion: string;
  defaultUpdateURL: string;
  manualURL: string;
  byPackageManager: boolean;
  armed: boolean;
  // A new program is in place but this one still runs (its relaunch failed): no further check
  // or installation, only closing the application so that the user starts it again.
  restartNeeded: boolean;
}

export const ARM_DELAY_MS = 500;
export const NOTHING_NEW = "Обновлений нет — версия актуальна";
export const URL_CHANGED_DURING_CHECK = "адрес манифеста изменился во время проверки — проверьте заново";
// The host's texts for a new program in place that did not start, and for a second
// installation before a restart.
export const RELAUNCH_FAILED = "update: перезапуск не удался (запустите приложение вручную)";
export const RESTART_PENDING = "update: новая версия уже установлена — перезапустите приложение";

type Bridge = Pick<AppBridge, "CheckUpdate" | "ApplyUpdate" | "QuitApp">;

export interface UpdateDeps {
  app: Bridge | null;
  notify: (kind: "info", message: string) => void;
  now: () => number;
}

export class UpdateController {
  private readonly store = new SmallStore<UpdateState>({
    updateInfo: null,
    checking: false,
    applying: false,
    error: "",
    badgeVersion: "",
    defaultUpdateURL: "",
    manualURL: "",
    byPackageManager: false,
    armed: false,
    restartNeeded: false,
  });
  private panelActive = false;
  private autoChecked = false;
  private armedAt = 0;
  private readonly deps: UpdateDeps;

  constructor(deps: Partial<UpdateDeps> = {}) {
    this.deps = {
      app: deps.app ?? null,
      notify: deps.notify ?? ((kind, message) => void notifications.notify(kind, message)),
      now: deps.now ?? (() => Date.now()),
    };
  }

  subscribe = this.store.subscribe;
  snapshot = this.store.getState;
  private get state(): UpdateState {
    return this.store.getState();
  }

  get badgeVersion(): string {
    return this.state.badgeVersion;
  }

  get effectiveURL(): string {
    return this.state.manualURL !== "" ? this.state.manualURL : this.state.defaultUpdateURL;
  }

  onStatus(updateVersion: string, defaultUpdateURL: string, byPackageManager = false): void {
    const patch: Partial<UpdateState> = { badgeVersion: updateVersion, defaultUpdateURL, byPackageManager };
    if (!this.state.applying && defaultUpdateURL !== "" && this.state.manualURL !== "") patch.manualURL = "";
    this.set(patch);
    const info = this.state.updateInfo;
    if (info && !this.state.applying && info.url !== this.effectiveURL) {
      this.set({ updateInfo: null });
      this.autoChecked = false;
    }
    this.maybeAutoCheck();
  }

  // `left` is the panel that was active before the switch, `active` the one active now.
  onPanelSwitched(left: PanelName | null, active: PanelName | null): void {
    this.panelActive = active === "update";
    if (left === "update" && active !== "update") {
      this.autoChecked = false;
      this.disarm();
    }
  }

  maybeAutoCheck(): void {
    if (!this.panelActive || this.autoChecked || this.state.defaultUpdateURL === "" || this.state.restartNeeded) return;
    this.autoChecked = true;
    if (this.state.updateInfo || this.state.checking || this.state.applying) return;
    void this.check(false);
  }

  setManualURL(url: string): void {
    this.set({ manualURL: url });
  }

  async check(manual = true): Promise<void> {
    const app = this.deps.app;
    const u = this.effectiveURL;
    if (!app || u === "" || this.state.restartNeeded) return;
    this.set({ checking: true, error: "" });
    try {
      const res = await app.CheckUpdate(u);
      if (this.effectiveURL !== u) {
        this.autoChecked = false;
        if (manual) this.set({ error: URL_CHANGED_DURING_CHECK });
        return;
      }
      this.set({ updateInfo: res.hasUpdate ? { version: res.version, activeCalls: res.activeCalls, url: u } : null });
      if (!res.hasUpdate && manual) this.deps.notify("info", NOTHING_NEW);
    } catch (err) {
      if (manual) this.set({ error: errorText(err) });
    } finally {
      this.set({ checking: false });
    }
  }

  async apply(): Promise<void> {
    const app = this.deps.app;
    const info = this.state.updateInfo;
    if (!app || !info || info.url !== this.effectiveURL || this.state.restartNeeded) return;
    this.set({ applying: true, error: "" });
    try {
      const res = await app.ApplyUpdate(info.url, true, info.version);
      this.set({ updateInfo: null });
      if (res.relaunched) {
        this.deps.notify("info", `Обновление до ${res.newVersion} применяется — приложение перезапускается`);
        pageExit.run();
        await app.QuitApp();
      }
    } catch (err) {
      const text = errorText(err);
      if (text.startsWith(RELAUNCH_FAILED) || text === RESTART_PENDING) {
        this.set({ error: text, updateInfo: null, restartNeeded: true, armed: false });
      } else {
        this.set({ error: text });
      }
    } finally {
      this.set({ applying: false });
    }
  }

  // Closes the application, so that the user starts the program now in place.
  async quit(): Promise<void> {
    await this.deps.app?.QuitApp();
  }

  // A click on the install button: arms it, or after the delay installs.
  clickInstall(): void {
    if (this.state.checking || this.state.applying) return;
    const now = this.deps.now();
    if (!this.state.armed) {
      this.armedAt = now;
      this.set({ armed: true });
      return;
    }
    if (now - this.armedAt < ARM_DELAY_MS) return;
    this.disarm();
    void this.apply();
  }

  disarm(): void {
    if (this.state.armed) this.set({ armed: false });
  }

  private set(patch: Partial<UpdateState>): void {
    const next = { ...this.state, ...patch };
    // A change of the found update's address, of the effective address or of the check
    // disarms the install button.
    const before = this.state;
    const effective = (s: UpdateState) => (s.manualURL !== "" ? s.manualURL : s.defaultUpdateURL);
    if (
      next.armed &&
      before.armed &&
      (next.updateInfo?.url !== before.updateInfo?.url || effective(next) !== effective(before) || next.checking !== before.checking)
    ) {
      next.armed = false;
    }
    if ((Object.keys(patch) as (keyof UpdateState)[]).every((k) => before[k] === next[k]) && next.armed === before.armed) return;
    this.store.replace(next);
  }
}

// The update controller's face towards the root: it receives every status, learns which panel
// was left, may start its automatic check, and offers the badge version for the top bar. The
// update panel builds its checks and installation on top of this.
export type PanelName = "devices" | "serverpages" | "profile" | "update";

export class UpdateController {
  badgeVersion = "";
  defaultUpdateURL = "";
  panelActive = false;
  private listeners = new Set<() => void>();

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  onStatus(updateVersion: string, defaultUpdateURL: string): void {
    const changed = updateVersion !== this.badgeVersion || defaultUpdateURL !== this.defaultUpdateURL;
    this.badgeVersion = updateVersion;
    this.defaultUpdateURL = defaultUpdateURL;
    if (changed) this.emit();
    this.maybeAutoCheck();
  }

  // `left` is the panel that was active before the switch, `active` the one active now.
  onPanelSwitched(left: PanelName | null, active: PanelName | null): void {
    this.panelActive = active === "update";
    void left;
  }

  maybeAutoCheck(): void {
    // The automatic check belongs to the update panel, which is not part of this build yet.
  }

  private emit(): void {
    for (const fn of this.listeners) fn();
  }
}

import { Avatar } from "../components/ui/Avatar";
import { BrandIcon } from "../components/ui/BrandIcon";
import { Switch } from "../components/ui/Switch";
import { markdownModule } from "../components/markdown/lazy";
import type { ChatViewProps } from "../features/chat/ChatSlot";
import type { DataPanelProps } from "../features/chat/components/ChatView";
import type { PanelName, UpdateController } from "../features/update/controller";
import { sandboxText } from "../lib/bridge/sandbox";
import { LazyModule, Loaded } from "../lib/lazy-module";
import { useRoot } from "./context";
import { nodeStatusLabel } from "./node-status";
import { toolsTitle } from "./root-store";
import { LogoutIcon, PanelIcon, ToolsIcon } from "./topbar-icons";

const PANELS: [PanelName, string][] = [
  ["activity", "активность"],
  ["devices", "устройства"],
  ["serverpages", "настройки"],
  ["profile", "профиль"],
  ["update", "обновление"],
];

// The frame above draws from the page's first script; the chat and each panel are chunks of
// their own, loaded when first shown. The chat starts the Markdown renderer's chunk as it
// loads, so that both are there by the time its history comes.
const chatModule = new LazyModule(() => {
  void markdownModule.load().catch(() => {});
  return import("../features/chat/ChatSlot");
});
const panelModules = {
  activity: new LazyModule(() => import("../features/activity/ActivityPanel")),
  devices: new LazyModule(() => import("../features/devices/DevicesPanel")),
  profile: new LazyModule(() => import("../features/profile/ProfilePanel")),
  serverpages: new LazyModule(() => import("../features/serverpages/ServerPagesPanel")),
  update: new LazyModule(() => import("../features/update/UpdatePanel")),
  workspace: new LazyModule(() => import("../features/workspace/WorkspacePanel")),
};

// The chat's data panel is the workspace's files of the chosen agent.
const dataPanel = (props: DataPanelProps) => <Loaded module={panelModules.workspace}>{(m) => <m.WorkspacePanel {...props} />}</Loaded>;

function Chat(props: ChatViewProps) {
  return (
    <Loaded module={chatModule} fallback={<section className="chat-view" aria-label="Чат" />}>
      {(m) => <m.ChatSlot {...props} />}
    </Loaded>
  );
}

export function Workspace({ badgeVersion, update }: { badgeVersion: string; update: UpdateController }) {
  const [s, store] = useRoot();
  const session = s.session!;
  const shownName = s.displayName || session.username;
  const nameTitle = s.displayName ? `${s.displayName} (${session.username})` : session.username;
  const nodeLabel = session.tools_enabled ? nodeStatusLabel(session.node_status) : undefined;

  return (
    <div className="workspace">
      <header className="topbar">
        <div className="topbar-user">
          <h1 className="visually-hidden">Dozerezad Odududa</h1>
          <BrandIcon size={24} />
          <Avatar kind="users" id={session.user_id} size={32} name={shownName} />
          <div className="user-lines">
            <span className="user-name" title={nameTitle}>
              {shownName}
            </span>
            <span className="user-server">
              <span className="dot dot-green" aria-hidden="true" />
              <span>подключено</span>
              <span className="server-url" title={session.server_url}>
                {session.server_url}
              </span>
            </span>
          </div>
        </div>

        <div className="topbar-tools">
          <Switch
            label="локальные инструменты"
            icon={<ToolsIcon />}
            checked={session.tools_enabled}
            disabled={!session.node_supported && !session.tools_enabled}
            title={toolsTitle(session.node_supported, s.kernelSandbox)}
            onChange={(v) => void store.setToolsEnabled(v)}
          />
          {nodeLabel && (
            <span className="node-status" role="status" title={nodeLabel.text}>
              <span className={`dot ${nodeLabel.dot}`} aria-hidden="true" />
              <span className="node-status-text">{nodeLabel.text}</span>
            </span>
          )}
        </div>

        <nav className="topbar-panels" aria-label="Панели">
          {PANELS.map(([p, label]) => (
            <button
              key={p}
              type="button"
              className="chip"
              aria-pressed={s.activePanel === p}
              title={p === "update" && badgeVersion ? `доступна версия ${badgeVersion}` : label}
              onClick={() => store.togglePanel(p)}
            >
              <PanelIcon panel={p} />
              <span className="chip-label">{label}</span>
              {p === "update" && badgeVersion !== "" && <span className="badge-dot" aria-hidden="true" />}
            </button>
          ))}
          <button type="button" className="chip chip-quiet" title="выйти" onClick={() => void store.logout()}>
            <LogoutIcon />
            <span className="chip-label">выйти</span>
          </button>
        </nav>
      </header>

      {/* A device that stopped for good says why, also when that switched the tools off (this computer revoked). */}
      {(session.tools_enabled || session.node_status === "error") && session.node_error !== "" && (
        <div className="alert" role="alert">{session.node_error}</div>
      )}
      {s.toolsError !== "" && <div className="alert" role="alert">{s.toolsError}</div>}
      {s.generalError !== "" && <div className="alert" role="alert">{s.generalError}</div>}

      {s.activePanel === "activity" && (
        <aside className="panel-area" data-panel="activity" aria-label="активность">
          <Loaded module={panelModules.activity}>{(m) => <m.ActivityPanel app={store.app} />}</Loaded>
        </aside>
      )}
      {s.activePanel === "devices" && (
        <aside className="panel-area" data-panel="devices" aria-label="устройства">
          <Loaded module={panelModules.devices}>
            {(m) => (
              <m.DevicesPanel
                thisNode={s.thisNode}
                thisSandbox={sandboxText(s.kernelSandbox)}
                nodeStatus={session.tools_enabled ? session.node_status : "off"}
              />
            )}
          </Loaded>
        </aside>
      )}
      {s.activePanel === "profile" && (
        <aside className="panel-area" data-panel="profile" aria-label="профиль">
          <Loaded module={panelModules.profile}>{(m) => <m.ProfilePanel onSaved={() => store.displayName.reload()} />}</Loaded>
        </aside>
      )}
      {s.activePanel === "serverpages" && (
        <aside className="panel-area" data-panel="serverpages" aria-label="настройки">
          <Loaded module={panelModules.serverpages}>
            {(m) => (
              <m.ServerPagesPanel
                sections={s.sections}
                loading={s.sectionsLoading}
                error={s.sectionsError}
                isAdmin={session.is_admin}
                open={async (path) => {
                  await store.app?.OpenServerPage(path);
                }}
              />
            )}
          </Loaded>
        </aside>
      )}

      {s.activePanel === "update" && (
        <aside className="panel-area" data-panel="update" aria-label="обновление">
          <Loaded module={panelModules.update}>{(m) => <m.UpdatePanel controller={update} version={s.version} />}</Loaded>
        </aside>
      )}

      <Chat
        lostSignInText="Сессия завершена"
        draftScope={`${session.server_id}/${session.user_id}`}
        openServerPage={(path) => void store.openServerPage(path)}
        me={{ id: session.user_id, name: shownName }}
        dataPanel={dataPanel}
      />
    </div>
  );
}

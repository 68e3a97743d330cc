// Line icons of the top bar, shown instead of the labels when the window is narrow (the labels
// stay as the buttons' accessible names).
import type { ReactNode } from "react";
import type { PanelName } from "../features/update/controller";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg className="topbar-icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

const PANEL_ICONS: Record<PanelName, ReactNode> = {
  activity: <path d="M3 12h4l3-7 4 14 3-7h4" />,
  devices: (
    <>
      <rect x="2" y="4" width="14" height="10" rx="1.5" />
      <path d="M6 18h6M9 14v4" />
      <rect x="17" y="8" width="5" height="11" rx="1" />
    </>
  ),
  serverpages: (
    <>
      <path d="M4 6h9M17 6h3M4 12h3M11 12h9M4 18h11M19 18h1" />
      <circle cx="15" cy="6" r="2" />
      <circle cx="9" cy="12" r="2" />
      <circle cx="17" cy="18" r="2" />
    </>
  ),
  profile: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 20c1.5-3.8 4.4-5.8 8-5.8s6.5 2 8 5.8" />
    </>
  ),
  update: <path d="M12 4v11M7 10l5 5 5-5M5 20h14" />,
};

export const PanelIcon = ({ panel }: { panel: PanelName }) => <Icon>{PANEL_ICONS[panel]}</Icon>;

export const LogoutIcon = () => (
  <Icon>
    <path d="M10 4H5v16h5M15 8l4 4-4 4M19 12H9" />
  </Icon>
);

export const ToolsIcon = () => (
  <Icon>
    <rect x="3" y="4" width="18" height="16" rx="2" />
    <path d="M7 9l3 3-3 3M13 15h4" />
  </Icon>
);

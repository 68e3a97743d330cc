import type { ReactNode } from "react";

interface Props {
  checked: boolean;
  icon?: ReactNode; // drawn before the label; pages that hide the label where room is short show it instead
  disabled?: boolean;
  label: string;
  title?: string;
  onChange: (value: boolean) => void;
}

// An on/off switch with its label; a real checkbox underneath, so keyboard and assistive
// technology work as for any checkbox.
export function Switch({ checked, disabled, label, icon, title, onChange }: Props) {
  return (
    <label className={`switch${disabled ? " is-disabled" : ""}`} title={title}>
      {icon}
      <span className="switch-label">{label}</span>
      <span className="switch-control">
        <input
          type="checkbox"
          role="switch"
          checked={checked}
          disabled={disabled}
          aria-checked={checked}
          onChange={(e) => onChange(e.target.checked)}
        />
        <span className="switch-track" aria-hidden="true">
          <span className="switch-thumb" />
        </span>
      </span>
    </label>
  );
}

// The frame every dialog shares: a centred panel on a dimmed overlay with a
// header (icon, title, "×") and a body.
import type { ComponentChildren, JSX } from "preact";

export function Dialog(props: {
  icon?: string;
  title: string;
  width: number;
  maxHeight?: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  class?: string;
  as?: "div" | "form";
  onSubmit?: (e: JSX.TargetedEvent<HTMLFormElement, Event>) => void;
  label?: string;
}) {
  const Panel: any = props.as ?? "div";
  return (
    <div class="dialog-overlay" role="presentation">
      <Panel
        class={`dialog-panel ${props.class ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label ?? props.title}
        style={{ width: `${props.width}px`, maxWidth: "96vw", maxHeight: props.maxHeight }}
        onSubmit={props.onSubmit}
      >
        <div class="dialog-header">
          {props.icon ? <img src={props.icon} alt="" /> : null}
          <div class="dialog-title">{props.title}</div>
          <button type="button" class="dialog-close" aria-label="Close dialog" onClick={props.onClose}>
            ×
          </button>
        </div>
        <div class="dialog-body">{props.children}</div>
        {props.footer ? <div class="dialog-footer">{props.footer}</div> : null}
      </Panel>
    </div>
  );
}

export function Radio(props: {
  name: string;
  checked: boolean;
  disabled?: boolean;
  label: string;
  onChange: () => void;
  small?: boolean;
}) {
  return (
    <label class={`radio ${props.small ? "radio-small" : ""} ${props.disabled ? "is-disabled" : ""}`}>
      <input type="radio" name={props.name} checked={props.checked} disabled={props.disabled} onChange={props.onChange} />
      <span class="radio-ring" />
      <span>{props.label}</span>
    </label>
  );
}

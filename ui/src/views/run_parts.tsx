// Pieces the Export and Migrate dialogs share: a drop-down that closes when
// the mouse goes down outside it, a check box row, and the progress box.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { RunLines } from "../store/run_lines";

export function Dropdown(props: {
  open: boolean;
  onOpen: (open: boolean) => void;
  label: ComponentChildren;
  children: ComponentChildren;
  class?: string;
  maxHeight: number;
  up?: boolean;
  ariaLabel: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!props.open) return;
    const down = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) props.onOpen(false);
    };
    document.addEventListener("mousedown", down);
    return () => document.removeEventListener("mousedown", down);
  }, [props.open]);
  return (
    <div class={`dropdown ${props.class ?? ""}`} ref={box}>
      <button type="button" class="dropdown-button" aria-label={props.ariaLabel} aria-expanded={props.open} onClick={() => props.onOpen(!props.open)}>
        <span class="dropdown-label">{props.label}</span>
        <span class="dropdown-caret">▾</span>
      </button>
      {props.open ? (
        <div class={`dropdown-list ${props.up ? "is-up" : ""}`} role="listbox" style={{ maxHeight: `${props.maxHeight}px` }}>
          {props.children}
        </div>
      ) : null}
    </div>
  );
}

export function DropdownItem(props: { chosen: boolean; onPick: () => void; children: ComponentChildren }) {
  return (
    <div role="option" aria-selected={props.chosen} class={`dropdown-item ${props.chosen ? "is-chosen" : ""}`} onClick={props.onPick}>
      <span class="dropdown-item-label">{props.children}</span>
      {props.chosen ? <span class="dropdown-check">✓</span> : null}
    </div>
  );
}

export function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void; title?: string; disabled?: boolean }) {
  return (
    <label class="check-row" title={props.title}>
      <input type="checkbox" checked={props.checked} disabled={props.disabled} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      <span>{props.label}</span>
    </label>
  );
}

export function ProgressBox({ lines, idle }: { lines: RunLines; idle: string }) {
  const known = lines.percent !== null && lines.processed !== null && lines.total !== null;
  const percent = lines.percent === null ? null : Math.max(0, Math.min(100, lines.percent));
  const texts = (
    <>
      <span class="progress-status">{lines.status || idle}</span>
      {known ? (
        <span class="progress-counts">
          {lines.processed} / {lines.total} <b>{lines.percent}%</b>
        </span>
      ) : null}
    </>
  );
  return (
    <div class="progress-box" role="status">
      <div class="progress-layer">{texts}</div>
      {percent !== null ? (
        <div class="progress-layer progress-fill" style={{ clipPath: `inset(0 ${100 - percent}% 0 0)` }}>
          {texts}
        </div>
      ) : null}
    </div>
  );
}

// The folder names of a chooser with their boxes. A long list draws only the
// rows in view (fixed row height), so a 2,000-folder tree opens at once.
const TICK_ROW = 28;
const TICK_ALL_BELOW = 200;

export function TickList(props: { names: string[]; chosen: string[]; onToggle: (name: string) => void; maxHeight: number }) {
  const [top, setTop] = useState(0);
  const row = (n: string, i: number, style?: Record<string, string>) => (
    <label key={i} class="dropdown-item folder-tick" style={style}>
      <input type="checkbox" checked={props.chosen.includes(n)} onChange={() => props.onToggle(n)} />
      <span class="dropdown-item-label" title={n.length > 80 ? `${n.slice(0, 80)}…` : n}>
        {n}
      </span>
    </label>
  );
  const windowed = props.names.length > TICK_ALL_BELOW;
  let rows;
  if (!windowed) {
    rows = props.names.map((n, i) => row(n, i));
  } else {
    const first = Math.max(0, Math.floor(top / TICK_ROW) - 10);
    const last = Math.min(props.names.length, first + Math.ceil(props.maxHeight / TICK_ROW) + 20);
    rows = (
      <div style={{ position: "relative", height: `${props.names.length * TICK_ROW}px` }}>
        {props.names.slice(first, last).map((n, k) =>
          row(n, first + k, { position: "absolute", left: "0", right: "0", top: `${(first + k) * TICK_ROW}px`, height: `${TICK_ROW}px`, boxSizing: "border-box" }),
        )}
      </div>
    );
  }
  return (
    <div class="tick-scroll" style={{ maxHeight: `${props.maxHeight}px` }} onScroll={(e) => setTop((e.currentTarget as HTMLDivElement).scrollTop)}>
      {rows}
    </div>
  );
}

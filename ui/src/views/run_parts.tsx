// Pieces the Export and Migrate dialogs share: a drop-down that closes when
// the mouse goes down outside it, a check box row, the progress box, the
// date range fields, the incomplete-run row and the footer buttons.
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

// `status`, when given, is shown in place of the run's latest line (the
// final status of a run that is over).
export function ProgressBox({ lines, idle, status }: { lines: RunLines; idle: string; status?: string }) {
  const known = lines.percent !== null && lines.processed !== null && lines.total !== null;
  const percent = lines.percent === null ? null : Math.max(0, Math.min(100, lines.percent));
  const texts = (
    <>
      <span class="progress-status">{status ?? (lines.status || idle)}</span>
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

// "From" and "To" date fields of a date range filter.
export function DateRangeFields(props: { from: string; to: string; onChange: (patch: { from?: string; to?: string }) => void }) {
  return (
    <span class="date-fields">
      <label>
        From <input type="date" class="field" value={props.from} onInput={(e) => props.onChange({ from: (e.target as HTMLInputElement).value })} />
      </label>
      <label>
        To <input type="date" class="field" value={props.to} onInput={(e) => props.onChange({ to: (e.target as HTMLInputElement).value })} />
      </label>
    </span>
  );
}

// The row offered when an earlier run was left unfinished: resume it or start over.
export function IncompleteRow(props: { text: string; resumeLabel: string; textClass?: string; onResume: () => void; onFresh: () => void }) {
  return (
    <div class="incomplete-row">
      <span class={props.textClass ? `incomplete-text ${props.textClass}` : "incomplete-text"}>{props.text}</span>
      <button class="btn btn-pause" onClick={props.onResume}>
        {props.resumeLabel}
      </button>
      <button class="btn btn-primary" onClick={props.onFresh}>
        Start Fresh
      </button>
    </div>
  );
}

// Save Log once the run has logged anything, and Close, which waits while a
// run goes on (a paused run may be left).
export function LogAndClose(props: { hasLog: boolean; running: boolean; paused: boolean; onSaveLog: () => void; onClose: () => void }) {
  return (
    <>
      {props.hasLog ? (
        <button class="btn btn-primary" onClick={props.onSaveLog}>
          Save Log
        </button>
      ) : null}
      <button class="btn btn-secondary" disabled={props.running && !props.paused} onClick={props.onClose}>
        Close
      </button>
    </>
  );
}

// Stop and Resume while a run is paused, Pause and Stop while it runs. The
// keys keep a button from being reused for another action between states.
export function RunButtons(props: { paused: boolean; onPause: () => void; onStop: () => void; onResume: () => void }) {
  return props.paused ? (
    <>
      <button key="stop" class="btn btn-danger" onClick={props.onStop}>
        Stop
      </button>
      <button key="resume" class="btn btn-resume" onClick={props.onResume}>
        Resume
      </button>
    </>
  ) : (
    <>
      <button key="pause" class="btn btn-pause" onClick={props.onPause}>
        Pause
      </button>
      <button key="stop" class="btn btn-danger" onClick={props.onStop}>
        Stop
      </button>
    </>
  );
}

// The status toast at the bottom right, and the overlay shown while files
// are dragged over the window.
import { isDriveFull, statusMark } from "../model/status";
import type { MainState, MainWindow } from "../store/main_window";
import { Check, Spinner, Warning } from "./glyphs";

export function StatusToast({ state, win }: { state: MainState; win: MainWindow }) {
  if (!state.statusText) return null;
  const text = state.statusText;
  const mark = statusMark(text, state.recoveryRunning || state.droppedScanRunning);
  return (
    <div class={`status-toast ${isDriveFull(text) ? "is-error" : ""}`} role="status" aria-live="polite">
      <span class={`status-mark status-${mark}`}>
        {mark === "spinner" ? <Spinner size={14} /> : mark === "success" ? <Check size={14} /> : <Warning size={14} />}
      </span>
      <span class="status-text">{text}</span>
      {state.recoveryRunning ? (
        <button class="btn btn-small btn-secondary" onClick={() => void win.cancelRecovery()}>
          Cancel
        </button>
      ) : null}
    </div>
  );
}

export function DropOverlay() {
  return (
    <div class="drop-overlay" aria-hidden="true">
      <div class="drop-frame">
        <img src="/folders/archive.svg" alt="" />
        <div class="drop-title">Drop PST / OST Files or Folder Here</div>
        <div class="drop-hint">Imports all .pst and .ost files inside the folder</div>
      </div>
    </div>
  );
}

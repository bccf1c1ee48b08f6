// The title bar drawn by the page: the whole bar moves the window; window
// buttons on the left on a Mac, on the right elsewhere.
import type { MainWindow } from "../store/main_window";

export const PRODUCT = "QX Vantrel PST/OST Recovery Tool";

export function TitleBar({ win }: { win: MainWindow }) {
  const mac = navigator.userAgent.toLowerCase().includes("mac");
  const drag = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if ((e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) win.windowCommand("toggle_maximize");
    else win.windowCommand("start_dragging");
  };
  const quit = () => win.openDialog("quit");
  return (
    <header class="titlebar" data-drag-region="" onMouseDown={drag}>
      {mac ? (
        <div class="mac-buttons">
          <button class="mac-button mac-close" title="Close" aria-label="Close" onClick={quit}>
            <span>x</span>
          </button>
          <button class="mac-button mac-min" title="Minimize" aria-label="Minimize" onClick={() => win.windowCommand("minimize")}>
            <span>-</span>
          </button>
          <button class="mac-button mac-max" title="Maximize" aria-label="Maximize" onClick={() => win.windowCommand("toggle_maximize")}>
            <span>+</span>
          </button>
        </div>
      ) : null}
      <img class="titlebar-logo" src="/icon.png" alt="" />
      <div class="titlebar-title">{PRODUCT}</div>
      <div class="titlebar-spacer" data-drag-region="" />
      {mac ? null : (
        <div class="titlebar-buttons">
          <button class="titlebar-button" title="Minimize" aria-label="Minimize" onClick={() => win.windowCommand("minimize")}>
            <svg width="10" height="10" viewBox="0 0 10 10"><path d="M0 5.5h10" stroke="currentColor" /></svg>
          </button>
          <button class="titlebar-button" title="Maximize" aria-label="Maximize" onClick={() => win.windowCommand("toggle_maximize")}>
            <svg width="10" height="10" viewBox="0 0 10 10"><rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" /></svg>
          </button>
          <button class="titlebar-button close" title="Close" aria-label="Close" onClick={quit}>
            <svg width="10" height="10" viewBox="0 0 10 10"><path d="M0 0l10 10M10 0 0 10" stroke="currentColor" /></svg>
          </button>
        </div>
      )}
    </header>
  );
}

export function QuitDialog({ win }: { win: MainWindow }) {
  return (
    <div class="dialog-overlay dialog-overlay-light">
      <div class="dialog-panel quit-panel" role="dialog" aria-modal="true" aria-label="Quit">
        <img src="/ui/warning.svg" alt="" class="quit-icon" />
        <div class="quit-title">Are you sure you want to quit?</div>
        <p class="quit-text">Any active migrations or unsaved settings will be canceled.</p>
        <div class="quit-buttons">
          <button class="btn btn-secondary" onClick={() => win.closeDialog("quit")}>
            Cancel
          </button>
          <button class="btn btn-danger" onClick={() => win.windowCommand("close")}>
            Quit
          </button>
        </div>
      </div>
    </div>
  );
}

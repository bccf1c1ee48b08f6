// The About dialog and the update dialog. Both draw from the main window's
// update controller and call it for every action.
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import type { ShellApi } from "../engine";
import {
  BUILT_IN_VERSION,
  CONTACT_URL,
  ERROR_RED,
  PRODUCT_NAME,
  PRODUCT_TAGLINE,
  WEBSITE_URL,
  aboutButton,
  barPercent,
  downloadAmount,
  updateDialogView,
} from "../model/update";
import type { UpdateController } from "../store/updates";
import "./update_dialogs.css";

function useUpdates(updates: UpdateController) {
  const [, redraw] = useReducer((n: number, _: number) => n + 1, 0);
  useEffect(() => updates.subscribe(() => redraw(0)), [updates]);
  return updates.state;
}

function Spinner() {
  return <span class="upd-spin" aria-hidden="true" />;
}

function Glyph({ kind }: { kind: "download" | "refresh" | "alert" }) {
  const paths: Record<string, string> = {
    download: "M8 2v8m0 0 3-3m-3 3-3-3M3 13h10",
    refresh: "M13 8a5 5 0 1 1-1.5-3.5M13 2v3h-3",
    alert: "M8 1.5 15 14H1L8 1.5zM8 6v4m0 2v.5",
  };
  return (
    <svg class="upd-glyph" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={paths[kind]} fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

// The version the shell reports; "..." until it first answers. A query
// overtaken by a newer one is dropped.
function useShellVersion(shell: ShellApi, isOpen: boolean): string {
  const [version, setVersion] = useState("...");
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    shell
      .invoke<string>("plugin:app|version")
      .then((v) => {
        if (mine === seq.current) setVersion(typeof v === "string" ? v : BUILT_IN_VERSION);
      })
      .catch(() => {
        if (mine === seq.current) setVersion(BUILT_IN_VERSION);
      });
  }, [isOpen]);
  return version;
}

export function AboutDialog({
  shell,
  updates,
  isOpen,
  onClose,
}: {
  shell: ShellApi;
  updates: UpdateController;
  isOpen: boolean;
  onClose: () => void;
}) {
  const s = useUpdates(updates);
  const version = useShellVersion(shell, isOpen);
  if (!isOpen) return null;
  const button = aboutButton(s);
  const open = (url: string) => shell.invoke("plugin:shell|open", { path: url }).catch((e) => console.error("Open link failed:", e));
  const act = () => (button.kind === "check" ? void updates.check(true) : updates.openFromAbout());
  return (
    <div class="dialog-overlay" role="presentation" onClick={onClose}>
      <div class="dialog-panel about-card" role="dialog" aria-modal="true" aria-label="About" onClick={(e) => e.stopPropagation()}>
        <img class="about-icon" src="/icon.png" alt="" />
        <h2 class="about-title">{PRODUCT_NAME}</h2>
        <div class="about-version">Version {version}</div>
        <p class="about-tagline">{PRODUCT_TAGLINE}</p>
        <div class="about-update">
          <button type="button" class="btn btn-primary about-update-button" disabled={button.disabled} onClick={act}>
            {button.kind === "install" ? <Glyph kind="download" /> : button.kind === "check" ? <Glyph kind="refresh" /> : <Spinner />}
            <span>{button.label}</span>
          </button>
          {s.statusMessage ? (
            <div class="about-status" style={{ color: s.statusIsError ? ERROR_RED : "#6b7280" }}>
              {s.statusMessage}
            </div>
          ) : null}
        </div>
        <div class="about-links">
          <a href="#" onClick={(e) => (e.preventDefault(), open(WEBSITE_URL))}>
            Website
          </a>
          <span>|</span>
          <a href="#" onClick={(e) => (e.preventDefault(), open(CONTACT_URL))}>
            Contact Us
          </a>
        </div>
        <button type="button" class="btn btn-secondary about-ok" onClick={onClose}>
          OK
        </button>
      </div>
    </div>
  );
}

export function UpdateDialog({ updates, isOpen, onClose }: { updates: UpdateController; isOpen: boolean; onClose: () => void }) {
  const s = useUpdates(updates);
  if (!isOpen || !s.info) return null;
  const v = updateDialogView(s, s.info);
  const percent = barPercent(s.progress);
  return (
    <div class="dialog-overlay" role="presentation" onClick={() => v.closable && onClose()}>
      <div
        class="dialog-panel update-card"
        role="dialog"
        aria-modal="true"
        aria-label={v.title}
        style={{ width: "420px", maxWidth: "96vw" }}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="dialog-header">
          <img src={v.icon} alt="" />
          <div class="update-heading">
            <div class="dialog-title">{v.title}</div>
            <div class="update-product">{PRODUCT_NAME}</div>
          </div>
          {v.closable ? (
            <button type="button" class="dialog-close" title="Close" aria-label="Close" onClick={onClose}>
              ×
            </button>
          ) : null}
        </div>
        <div class="dialog-body update-body">
          <div class="update-version-box">
            <div>
              <div class="update-version-title">{v.versionTitle}</div>
              <div class="update-version-line">{v.versionLine}</div>
            </div>
            {v.badge ? <span class="update-badge">{v.badge}</span> : null}
          </div>
          <div class="update-notes-heading">What's New</div>
          <div class="update-notes selectable">{v.notes}</div>
          {s.downloading ? (
            <div class="update-progress">
              <div class="update-progress-line">
                <span>Downloading update...</span>
                <span class="update-amount">{downloadAmount(s.progress)}</span>
              </div>
              <div class="update-bar" role="progressbar" aria-valuenow={percent}>
                <div class="update-bar-fill" style={{ width: `${percent}%` }} />
              </div>
            </div>
          ) : null}
          {v.error !== null ? (
            <div class="update-error" role="alert">
              <Glyph kind="alert" />
              <span>{v.error}</span>
            </div>
          ) : null}
        </div>
        <div class="dialog-footer update-footer">
          {v.later.shown ? (
            <button type="button" class="btn btn-secondary" disabled={v.later.disabled} onClick={onClose}>
              Later
            </button>
          ) : null}
          {v.main.kind === "retry" ? (
            <button type="button" class="btn btn-primary" onClick={() => updates.retryDownload()}>
              <Glyph kind="refresh" />
              <span>Retry Download</span>
            </button>
          ) : (
            <button type="button" class="btn btn-primary" disabled={!v.main.enabled} onClick={() => void updates.install()}>
              {v.main.label}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

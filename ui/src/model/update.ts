// The updater as the page sees it: the replies of the three update commands,
// the progress payload, and the texts, bar and buttons of the About and
// update dialogs, as pure functions of the update state.

export interface UpdateInfo {
  update_available: boolean;
  current_version: string;
  version: string;
  version_name: string;
  release_notes: string;
  force_update: boolean;
  download_url: string;
  updated_at: string;
  downloaded_path: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
  percent: number;
}

export interface UpdateState {
  info: UpdateInfo | null;
  downloadedPath: string | null;
  checking: boolean;
  downloading: boolean;
  progress: UpdateProgress | null;
  downloadError: string | null;
  installing: boolean;
  installError: string | null;
  statusMessage: string | null;
  statusIsError: boolean;
  promptPending: boolean;
}

export function initialUpdateState(): UpdateState {
  return {
    info: null,
    downloadedPath: null,
    checking: false,
    downloading: false,
    progress: null,
    downloadError: null,
    installing: false,
    installError: null,
    statusMessage: null,
    statusIsError: false,
    promptPending: false,
  };
}

export const PRODUCT_NAME = "QX Vantrel PST/OST Recovery Tool";
export const PRODUCT_TAGLINE = "A powerful tool for PST/OST repair, recovery, and Outlook migration.";
// The application's version as built (the project's version); shown when the
// shell cannot be asked.
export const BUILT_IN_VERSION = "0.1.0";
export const WEBSITE_URL = "https://www.korvane.example/pst-ost-recovery";
export const CONTACT_URL = "mailto:support@korvane.example";
export const STARTUP_CHECK_DELAY_MS = 4500;
export const ERROR_RED = "#b42318";

// The text of a failed call: the rejection when it is a text, else its
// message, else the fallback.
export function rejectionText(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    return (e as { message: string }).message;
  return fallback;
}

export interface AboutButton {
  kind: "install" | "downloading" | "check" | "checking";
  label: string;
  disabled: boolean;
}

export function aboutButton(s: UpdateState): AboutButton {
  const info = s.info;
  if (info?.update_available && s.downloadedPath && !s.downloading)
    return { kind: "install", label: `Install v${info.version}`, disabled: false };
  if (s.downloading && info?.update_available) {
    const total = s.progress?.total ?? 0;
    const amount = total > 0 ? ` (${Math.round(s.progress!.percent)}%)` : "...";
    return { kind: "downloading", label: `Downloading v${info.version}${amount}`, disabled: false };
  }
  if (s.checking) return { kind: "checking", label: "Checking for Updates...", disabled: true };
  return { kind: "check", label: "Check for Updates", disabled: false };
}

export function megabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(2);
}

// The amount shown beside "Downloading update...".
export function downloadAmount(p: UpdateProgress | null): string {
  const downloaded = p?.downloaded ?? 0;
  const total = p?.total ?? 0;
  if (total > 0) return `${megabytes(downloaded)} MB / ${megabytes(total)} MB (${(p!.percent ?? 0).toFixed(1)}%)`;
  return `${megabytes(downloaded)} MB`;
}

// How far the bar is filled, in per cent.
export function barPercent(p: UpdateProgress | null): number {
  if (!p || !(p.total > 0)) return 35;
  return Math.min(100, Math.max(2, p.percent));
}

export interface UpdateDialogView {
  forced: boolean;
  closable: boolean;
  title: string;
  icon: string;
  versionTitle: string;
  versionLine: string;
  badge: string | null;
  notes: string;
  error: string | null;
  later: { shown: boolean; disabled: boolean };
  main: { kind: "retry" | "install"; label: string; enabled: boolean };
}

export function updateDialogView(s: UpdateState, info: UpdateInfo): UpdateDialogView {
  const forced = info.force_update;
  const installable = s.downloadedPath !== null && !s.downloading;
  const notes = (info.release_notes ?? "").trim();
  const retry = s.downloadError !== null && !s.downloading;
  return {
    forced,
    closable: !forced && !s.installing,
    title: forced ? "Required Software Update" : "Software Update Available",
    icon: forced ? "/ui/warning.svg" : "/ui/update.svg",
    versionTitle: info.version_name ? info.version_name : `v${info.version}`,
    versionLine: `Current: v${info.current_version} → New: v${info.version}`,
    badge: info.updated_at ? info.updated_at : null,
    notes: notes || "Bug fixes and performance improvements.",
    error: s.installError ?? s.downloadError,
    later: { shown: !forced, disabled: s.installing },
    main: retry
      ? { kind: "retry", label: "Retry Download", enabled: true }
      : {
          kind: "install",
          label: s.installing ? "Installing..." : s.downloading ? "Downloading..." : "Install & Restart",
          enabled: installable && !s.installing,
        },
  };
}

// The update logic that the main window carries for the About and update
// dialogs: the silent check after start, checks on request, the background
// download with its progress, the deferred prompt and the installation.
//
// Progress events may arrive thousands of times a second; the state changes
// at once, but subscribers hear of it at most once per animation frame.
import type { ShellApi } from "../engine";
import {
  STARTUP_CHECK_DELAY_MS,
  initialUpdateState,
  rejectionText,
  type UpdateInfo,
  type UpdateProgress,
  type UpdateState,
} from "../model/update";

// What the controller needs of the main window.
export interface UpdateHost {
  isBusy(): boolean;
  isAboutOpen(): boolean;
  openUpdateDialog(): void;
  closeAbout(): void;
  // Called whenever the host's state changes.
  subscribe(fn: () => void): () => void;
}

export type FrameScheduler = (fn: () => void) => void;

const defaultScheduler: FrameScheduler = (fn) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => fn());
  else setTimeout(fn, 16);
};

export class UpdateController {
  state: UpdateState = initialUpdateState();
  private readonly subscribers = new Set<() => void>();
  private frameScheduled = false;
  // Holders that do not redraw.
  private checkRunning = false;
  private downloadRunning = false;
  private lastBusy = false;
  private startupTimer: ReturnType<typeof setTimeout> | null = null;
  private unlisten: Array<() => void> = [];

  constructor(
    private readonly shell: ShellApi,
    private readonly host: UpdateHost,
    private readonly schedule: FrameScheduler = defaultScheduler,
  ) {}

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  private set(patch: Partial<UpdateState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    if (
      before.promptPending !== this.state.promptPending ||
      before.downloadedPath !== this.state.downloadedPath ||
      before.info !== this.state.info
    )
      this.evaluatePrompt();
    if (this.frameScheduled) return;
    this.frameScheduled = true;
    this.schedule(() => {
      this.frameScheduled = false;
      for (const fn of this.subscribers) fn();
    });
  }

  start(delayMs = STARTUP_CHECK_DELAY_MS): void {
    this.unlisten.push(this.shell.listen<UpdateProgress>("update-progress", (p) => this.set({ progress: p })));
    this.unlisten.push(this.host.subscribe(() => this.onHostChange()));
    this.lastBusy = this.host.isBusy();
    const arm = () => {
      this.startupTimer = setTimeout(() => {
        this.startupTimer = null;
        void this.check(false);
      }, delayMs);
    };
    // The desktop's main window loads hidden, behind the splash card: the
    // delay counts from when it is first shown.
    if (typeof document !== "undefined" && document.visibilityState === "hidden") {
      const shown = () => {
        if (document.visibilityState === "hidden") return;
        document.removeEventListener("visibilitychange", shown);
        arm();
      };
      document.addEventListener("visibilitychange", shown);
      this.unlisten.push(() => document.removeEventListener("visibilitychange", shown));
    } else {
      arm();
    }
  }

  stop(): void {
    if (this.startupTimer !== null) clearTimeout(this.startupTimer);
    this.startupTimer = null;
    for (const off of this.unlisten.splice(0)) off();
  }

  private onHostChange(): void {
    const busy = this.host.isBusy();
    if (busy === this.lastBusy) return;
    this.evaluatePrompt();
  }

  // The deferred prompt: a finished download waits for the main window to
  // stop being busy.
  private evaluatePrompt(): void {
    const busy = this.host.isBusy();
    this.lastBusy = busy;
    const s = this.state;
    if (!busy && s.promptPending && s.downloadedPath && s.info?.update_available) {
      this.host.openUpdateDialog();
      this.set({ promptPending: false });
    }
  }

  async check(user: boolean): Promise<void> {
    if (this.checkRunning) return;
    this.checkRunning = true;
    this.set(user ? { checking: true, statusMessage: "Checking for updates...", statusIsError: false } : { checking: true });
    try {
      const info = await this.shell.invoke<UpdateInfo>("check_app_update");
      this.set({ info });
      if (info.update_available) {
        this.set({
          ...(info.downloaded_path ? { downloadedPath: info.downloaded_path } : {}),
          statusMessage: `New version v${info.version} is available.`,
          statusIsError: false,
        });
        await this.download(info, false);
      } else {
        this.set({
          downloadedPath: null,
          promptPending: false,
          ...(user ? { statusMessage: `You're up to date (v${info.current_version}).`, statusIsError: false } : {}),
        });
      }
    } catch (e) {
      if (user) this.set({ statusMessage: rejectionText(e, "Unable to check for updates right now."), statusIsError: true });
    } finally {
      this.checkRunning = false;
      this.set({ checking: false });
    }
  }

  async download(info: UpdateInfo, user: boolean): Promise<void> {
    if (info.force_update || user) this.host.openUpdateDialog();
    if (this.downloadRunning) return;
    this.downloadRunning = true;
    this.set({
      downloading: true,
      downloadError: null,
      installError: null,
      progress: { downloaded: 0, total: 0, percent: 0 },
    });
    try {
      const path = await this.shell.invoke<string>("download_app_update");
      this.set({ downloadedPath: path, statusMessage: `Update v${info.version} is ready to install.`, statusIsError: false });
      if (!info.force_update && !user) {
        if (this.host.isBusy()) this.set({ promptPending: true });
        else if (!this.host.isAboutOpen()) this.host.openUpdateDialog();
      }
    } catch (e) {
      const text = rejectionText(e, "Failed to download update.");
      this.set({ downloadError: text, statusMessage: text, statusIsError: true });
    } finally {
      this.downloadRunning = false;
      this.set({ downloading: false });
    }
  }

  retryDownload(): void {
    if (this.state.info) void this.download(this.state.info, true);
  }

  async install(): Promise<void> {
    const path = this.state.downloadedPath;
    if (!path || this.state.installing) return;
    this.set({ installing: true, installError: null });
    try {
      await this.shell.invoke("install_update_and_restart", { installerPath: path });
    } catch (e) {
      this.set({ installError: rejectionText(e, "Failed to launch update installer."), installing: false });
    }
  }

  // The About dialog's "Install v…" / "Downloading v…" button.
  openFromAbout(): void {
    this.host.closeAbout();
    this.set({ promptPending: false });
    this.host.openUpdateDialog();
  }
}

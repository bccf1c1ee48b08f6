import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell, MemoryStorage, settle } from "../testing/fake_shell";
import type { UpdateInfo } from "../model/update";
import { MainWindow } from "./main_window";

let shell: FakeShell;
let win: MainWindow;

const info = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
  update_available: true,
  current_version: "1.0.0",
  version: "2.0.0",
  version_name: "",
  release_notes: "",
  force_update: false,
  download_url: "https://u.test/p.tar.gz",
  updated_at: "",
  downloaded_path: null,
  ...over,
});
const calls = (command: string) => shell.calls.filter((c) => c.command === command);
const last = (command: string) => calls(command)[calls(command).length - 1];

beforeEach(() => {
  vi.useFakeTimers();
  shell = new FakeShell();
  win = new MainWindow(shell, new MemoryStorage());
  win.start();
});
afterEach(() => {
  win.stop();
  vi.useRealTimers();
});

async function silentCheckOffers(i: UpdateInfo): Promise<void> {
  vi.advanceTimersByTime(4499);
  expect(calls("check_app_update")).toHaveLength(0);
  vi.advanceTimersByTime(1);
  expect(calls("check_app_update")).toHaveLength(1);
  last("check_app_update").resolve(i);
  await settle();
}

describe("background update", () => {
  it("downloads silently, then offers the installation", async () => {
    await silentCheckOffers(info());
    expect(calls("download_app_update")).toHaveLength(1);
    expect(win.state.dialogs.update).toBe(false);
    shell.emit("update-progress", { downloaded: 10, total: 20, percent: 50 });
    expect(win.updates.state.progress).toEqual({ downloaded: 10, total: 20, percent: 50 });
    last("download_app_update").resolve("/cache/p.tar.gz");
    await settle();
    expect(win.state.dialogs.update).toBe(true);
    expect(win.updates.state.statusMessage).toBe("Update v2.0.0 is ready to install.");
  });

  it("waits for a running import before it prompts", async () => {
    await silentCheckOffers(info());
    win.setBusy("exportBusy", true);
    last("download_app_update").resolve("/cache/p.tar.gz");
    await settle();
    expect(win.state.dialogs.update).toBe(false);
    expect(win.updates.state.promptPending).toBe(true);
    win.setBusy("exportBusy", false);
    expect(win.state.dialogs.update).toBe(true);
    expect(win.updates.state.promptPending).toBe(false);
  });

  it("leaves the prompt to an open About dialog", async () => {
    await silentCheckOffers(info());
    win.openDialog("about");
    last("download_app_update").resolve("/cache/p.tar.gz");
    await settle();
    expect(win.state.dialogs.update).toBe(false);
    win.updates.openFromAbout();
    expect(win.state.dialogs.about).toBe(false);
    expect(win.state.dialogs.update).toBe(true);
  });

  it("opens a forced update at once and keeps one download running", async () => {
    await silentCheckOffers(info({ force_update: true }));
    expect(win.state.dialogs.update).toBe(true);
    win.updates.retryDownload();
    expect(calls("download_app_update")).toHaveLength(1);
    last("download_app_update").reject(new Error("Downloaded installer failed checksum verification."));
    await settle();
    expect(win.updates.state.downloadError).toBe("Downloaded installer failed checksum verification.");
    expect(win.updates.state.statusIsError).toBe(true);
    win.updates.retryDownload();
    expect(calls("download_app_update")).toHaveLength(2);
    expect(win.updates.state.downloadError).toBeNull();
  });

  it("a failed silent check shows nothing, and no newer version clears a waiting prompt", async () => {
    vi.advanceTimersByTime(4500);
    last("check_app_update").reject(new Error("Failed to reach update server: no update service is configured"));
    await settle();
    expect(win.updates.state.statusMessage).toBeNull();
    void win.updates.check(true);
    last("check_app_update").resolve(info({ update_available: false }));
    await settle();
    expect(win.updates.state.statusMessage).toBe("You're up to date (v1.0.0).");
    expect(win.updates.state.downloadedPath).toBeNull();
  });
});

describe("manual check", () => {
  it.each([
    ["an object without a message", { code: 1 }, "Unable to check for updates right now."],
    ["an empty text", "", ""],
    ["an error", new Error("Update server responded with HTTP 500"), "Update server responded with HTTP 500"],
  ])("rejected with %s", async (_n, rejection, shown) => {
    void win.updates.check(true);
    expect(win.updates.state.statusMessage).toBe("Checking for updates...");
    void win.updates.check(true);  // ignored while the first runs
    expect(calls("check_app_update")).toHaveLength(1);
    last("check_app_update").reject(rejection as Error);
    await settle();
    expect(win.updates.state.statusMessage).toBe(shown);
    expect(win.updates.state.statusIsError).toBe(true);
    expect(win.updates.state.checking).toBe(false);
  });
});

describe("install", () => {
  it("sends the downloaded path and shows a refusal", async () => {
    void win.updates.install();
    expect(calls("install_update_and_restart")).toHaveLength(0);
    await silentCheckOffers(info({ downloaded_path: "/cache/p.tar.gz" }));
    void win.updates.install();
    void win.updates.install();
    expect(calls("install_update_and_restart")).toHaveLength(1);
    expect(last("install_update_and_restart").args).toEqual({ installerPath: "/cache/p.tar.gz" });
    last("install_update_and_restart").reject(new Error("Refusing to install over a folder that is not an installed copy."));
    await settle();
    expect(win.updates.state.installing).toBe(false);
    expect(win.updates.state.installError).toBe("Refusing to install over a folder that is not an installed copy.");
  });
});

it("redraws at most once per frame however many progress events arrive", async () => {
  const frames: Array<() => void> = [];
  const { UpdateController } = await import("./updates");
  const host = { isBusy: () => false, isAboutOpen: () => false, openUpdateDialog() {}, closeAbout() {}, subscribe: () => () => {} };
  const updates = new UpdateController(shell, host, (fn) => frames.push(fn));
  updates.start(1e9);
  let redraws = 0;
  updates.subscribe(() => redraws++);
  for (let i = 1; i <= 5000; i++) shell.emit("update-progress", { downloaded: i * 65536, total: 5000 * 65536, percent: i / 50 });
  expect(frames).toHaveLength(1);
  frames.shift()!();
  expect(redraws).toBe(1);
  expect(updates.state.progress?.percent).toBe(100);
  updates.stop();
});

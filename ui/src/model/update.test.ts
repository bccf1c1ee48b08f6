// @ts-expect-error: the tests run in node, the page has no node types
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  BUILT_IN_VERSION,
  aboutButton,
  barPercent,
  downloadAmount,
  initialUpdateState,
  rejectionText,
  updateDialogView,
  type UpdateInfo,
  type UpdateState,
} from "./update";

const info = (over: Partial<UpdateInfo> = {}): UpdateInfo => ({
  update_available: true,
  current_version: "1.0.0",
  version: "2.1.0",
  version_name: "",
  release_notes: "",
  force_update: false,
  download_url: "https://u.test/p.tar.gz",
  updated_at: "",
  downloaded_path: null,
  ...over,
});
const state = (over: Partial<UpdateState> = {}): UpdateState => ({ ...initialUpdateState(), info: info(), ...over });

describe("About dialog button", () => {
  it.each([
    ["ready", state({ downloadedPath: "/u/p.tar.gz" }), "install", "Install v2.1.0", false],
    ["ready but downloading again", state({ downloadedPath: "/u/p", downloading: true, progress: { downloaded: 1, total: 0, percent: 0 } }), "downloading", "Downloading v2.1.0...", false],
    ["downloading with a total", state({ downloading: true, progress: { downloaded: 42, total: 100, percent: 42.4 } }), "downloading", "Downloading v2.1.0 (42%)", false],
    ["rounds the percent", state({ downloading: true, progress: { downloaded: 2, total: 3, percent: 66.7 } }), "downloading", "Downloading v2.1.0 (67%)", false],
    ["downloading without a total", state({ downloading: true, progress: { downloaded: 5, total: 0, percent: 0 } }), "downloading", "Downloading v2.1.0...", false],
    ["no update known", state({ info: null }), "check", "Check for Updates", false],
    ["up to date", state({ info: info({ update_available: false }), downloadedPath: "/x" }), "check", "Check for Updates", false],
    ["checking", state({ info: null, checking: true }), "checking", "Checking for Updates...", true],
  ])("%s", (_name, s, kind, label, disabled) => {
    expect(aboutButton(s)).toEqual({ kind, label, disabled });
  });
});

describe("download amount and bar", () => {
  it.each([
    [{ downloaded: 0, total: 0, percent: 0 }, "0.00 MB", 35],
    [{ downloaded: 5 * 1048576, total: 0, percent: 0 }, "5.00 MB", 35],
    [{ downloaded: 1048576, total: 4 * 1048576, percent: 25 }, "1.00 MB / 4.00 MB (25.0%)", 25],
    [{ downloaded: 1, total: 3, percent: 33.3 }, "0.00 MB / 0.00 MB (33.3%)", 33.3],
    [{ downloaded: 1, total: 3000000, percent: 0 }, "0.00 MB / 2.86 MB (0.0%)", 2],
    [{ downloaded: 3, total: 3, percent: 100 }, "0.00 MB / 0.00 MB (100.0%)", 100],
  ])("%j", (p, amount, bar) => {
    expect(downloadAmount(p)).toBe(amount);
    expect(barPercent(p)).toBe(bar);
  });
  it("has no progress yet", () => {
    expect(downloadAmount(null)).toBe("0.00 MB");
    expect(barPercent(null)).toBe(35);
  });
});

describe("update dialog", () => {
  it.each([
    ["forced, downloading", info({ force_update: true }), { downloading: true }, { closable: false, later: false, main: ["install", "Downloading...", false] }],
    ["forced, ready", info({ force_update: true }), { downloadedPath: "/p" }, { closable: false, later: false, main: ["install", "Install & Restart", true] }],
    ["forced, failed", info({ force_update: true }), { downloadError: "boom" }, { closable: false, later: false, main: ["retry", "Retry Download", true] }],
    ["ready", info(), { downloadedPath: "/p" }, { closable: true, later: true, main: ["install", "Install & Restart", true] }],
    ["installing", info(), { downloadedPath: "/p", installing: true }, { closable: false, later: true, main: ["install", "Installing...", false] }],
    ["failed while a retry runs", info(), { downloadError: "x", downloading: true }, { closable: true, later: true, main: ["install", "Downloading...", false] }],
    ["nothing yet", info(), {}, { closable: true, later: true, main: ["install", "Install & Restart", false] }],
  ])("%s", (_name, i, over, want) => {
    const v = updateDialogView(state({ info: i, ...over }), i);
    expect(v.closable).toBe(want.closable);
    expect(v.later.shown).toBe(want.later);
    expect([v.main.kind, v.main.label, v.main.enabled]).toEqual(want.main);
  });

  it("names the release and its notes", () => {
    const plain = updateDialogView(state(), info());
    expect([plain.title, plain.icon, plain.versionTitle, plain.versionLine, plain.badge, plain.notes]).toEqual([
      "Software Update Available",
      "/ui/update.svg",
      "v2.1.0",
      "Current: v1.0.0 → New: v2.1.0",
      null,
      "Bug fixes and performance improvements.",
    ]);
    const named = updateDialogView(state(), info({ force_update: true, version_name: "Spring", updated_at: "2025-03-01", release_notes: "  a\nb \n" }));
    expect([named.title, named.icon, named.versionTitle, named.badge, named.notes]).toEqual([
      "Required Software Update",
      "/ui/warning.svg",
      "Spring",
      "2025-03-01",
      "a\nb",
    ]);
    expect(updateDialogView(state({ downloadError: "d", installError: "i" }), info()).error).toBe("i");
    expect(updateDialogView(state({ downloadError: "d" }), info()).error).toBe("d");
  });
});

describe("failure texts", () => {
  it.each([
    ["text", "drive gone", "drive gone"],
    ["empty text", "", ""],
    ["error", new Error("boom"), "boom"],
    ["object without message", { code: 3 }, "fallback"],
    ["nothing", undefined, "fallback"],
    ["number message", { message: 5 }, "fallback"],
  ])("%s", (_n, e, want) => expect(rejectionText(e, "fallback")).toBe(want));
});

it("the built-in version is the project's version", () => {
  const cmake = readFileSync(new URL("../../../CMakeLists.txt", import.meta.url), "utf8");
  expect(cmake).toContain(`VERSION ${BUILT_IN_VERSION} LANGUAGES`);
});

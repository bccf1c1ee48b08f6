// The desktop window under Xvfb on the real engine: after the splash hands
// over, the main page imports an archive, lists its Inbox and opens a
// message, and the screen shows it. The page is driven by a script the
// shell runs in it (QX_TEST_MAIN_SCRIPT), since no input tools run here.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { binary, TEST_LIMIT_MS } from "./harness.mjs";
import { engineGap, makeFixtures, userDirs } from "./app_helpers.mjs";
import { colourCount, haveXvfb, startXvfb, writePng } from "./xvfb.mjs";

const dirs = userDirs();
const fixtures = await makeFixtures(dirs.fixtures);
const gap = haveXvfb()
  ? await engineGap({ Command: "list-messages", PstPath: fixtures.hostile, FolderName: "Inbox" })
  : "Xvfb is not installed";
after(() => rmSync(dirs.base, { recursive: true, force: true }));

// Runs in the main page. Reports through a command the shell traces; the
// command itself is unknown, which does not matter.
const pageScript = (archive) => `(async () => {
  const report = (what) => window.__QX_SHELL__.invoke(what).catch(() => {});
  const until = async (ok, what) => {
    const start = Date.now();
    while (!ok()) {
      if (Date.now() - start > 120000) throw new Error("waited too long for " + what);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const rowWith = (selector, text) => [...document.querySelectorAll(selector)].find((r) => r.textContent.includes(text));
  try {
    await until(() => window.__QX_MAIN__ && window.__QX_SHELL__ && document.visibilityState === "visible", "the main page");
    const win = window.__QX_MAIN__;
    win.addPendingFiles([${JSON.stringify(archive)}]);
    await win.startImport("fast");
    await until(() => rowWith(".folder-row", "Inbox"), "the Inbox row");
    rowWith(".folder-row", "Inbox").click();
    await until(() => rowWith(".message-row", "Plain hello"), "the Inbox rows");
    rowWith(".message-row", "Plain hello").click();
    await until(() => document.querySelector(".item-subject")?.textContent === "Plain hello", "the opened message");
    await until(() => document.querySelector(".reading-body")?.textContent.includes("see you on Monday."), "the message body");
    const version = await window.__QX_SHELL__.invoke("plugin:app|version");
    if (!/^\\d+\\.\\d+\\.\\d+$/.test(version)) throw new Error("plugin:app|version answered " + version);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    report("qx_test_page_ready");
  } catch (e) {
    console.error(e);
    report("qx_test_page_failed: " + e.message);
  }
})();`;

test("the desktop window shows the main page with an opened message", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const xvfb = await startXvfb(1280, 800);
  t.after(() => xvfb.stop());
  const script = path.join(dirs.base, "drive.js");
  writeFileSync(script, pageScript(fixtures.hostile));
  const app = spawn(binary, [], {
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      QX_SHELL_TRACE: "1",
      QX_TEST_MAIN_SCRIPT: script,
      QX_TEST_FIXTURE_COMMANDS: "",
      LOCALAPPDATA: dirs.appData,
      TMPDIR: dirs.tmp,
      XDG_DATA_HOME: path.join(dirs.base, "xdg-data"),
      XDG_CACHE_HOME: path.join(dirs.base, "xdg-cache"),
      XDG_CONFIG_HOME: path.join(dirs.base, "xdg-config"),
      QX_PST_SEARCH_INDEX_DIR: path.join(dirs.base, "index"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let trace = "";
  const outcome = new Promise((resolve) => {
    app.stderr.on("data", (d) => {
      trace += d;
      const m = trace.match(/call (qx_test_page_ready|qx_test_page_failed.*) from main/);
      if (m) resolve(m[1]);
    });
    app.on("exit", (code) => resolve(`exited with ${code}`));
  });
  t.after(async () => {
    if (app.exitCode === null) {
      app.kill("SIGTERM");
      await new Promise((r) => app.once("exit", r));
    }
  });
  assert.equal(await outcome, "qx_test_page_ready", trace);
  assert.match(trace, /show main\n/);

  // The screen once it has settled: the same picture twice in a row.
  let picture = xvfb.picture();
  for (let tries = 0; tries < 100; tries++) {
    await new Promise((r) => setTimeout(r, 200));
    const next = xvfb.picture();
    const same = next.rgb.equals(picture.rgb);
    picture = next;
    if (same && colourCount(picture, 140, 50, 1000, 700) > 50) break;
  }
  const dir = process.env.QX_SCREENSHOT_DIR;
  if (dir) mkdirSync(dir, { recursive: true });
  if (dir) writePng(path.join(dir, "30-desktop-xvfb.png"), picture);
  // The 1000 x 700 window sits in the middle of the screen, painted with
  // the page (text, icons, panes); outside it the screen stays black.
  assert.ok(colourCount(picture, 140, 50, 1000, 700) > 50, "the window area is blank");
  assert.equal(colourCount(picture, 0, 0, 120, 40), 1);
});

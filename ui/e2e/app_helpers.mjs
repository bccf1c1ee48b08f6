// Helpers of the main window's end-to-end tests: fixtures, the real engine's
// readiness, and the steps a user takes in the page.
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { binary, startServer } from "./harness.mjs";

const run = promisify(execFile);
const root = new URL("../..", import.meta.url).pathname;
export const samplesDir = process.env.QX_SAMPLES_DIR ?? path.join(root, "../shared/fixtures/samples");
export const fixtureTool = process.env.QX_UI_FIXTURES_TOOL ?? path.join(path.dirname(binary), "../bench/make_ui_fixtures");

export function sample(relative) {
  return path.join(samplesDir, relative);
}

// A fresh per-user folder and workspace for one server, so that runs never
// share settings, overrides or recovered volumes.
export function userDirs() {
  const base = mkdtempSync(path.join(tmpdir(), "qx-e2e-"));
  const dirs = { base, appData: path.join(base, "appdata"), tmp: path.join(base, "tmp"), fixtures: path.join(base, "fixtures") };
  for (const d of [dirs.appData, dirs.tmp, dirs.fixtures]) mkdirSync(d, { recursive: true });
  return dirs;
}

export async function makeFixtures(dir, big = 0) {
  const args = [dir];
  if (big) args.push("--big", String(big));
  await run(fixtureTool, args);
  return {
    hostile: path.join(dir, "hostile.pst"),
    big: path.join(dir, "big.pst"),
    attachment: (name) => path.join(dir, "att", name),
  };
}

// Whether the engine of this build answers a request: commands that have not
// landed yet say so plainly, and their tests are skipped with that reason.
// The engine's progress lines go to stderr; `withLog` answers them too.
async function exec(request, env = {}, withLog = false) {
  try {
    const { stdout, stderr } = await run(binary, ["--exec", JSON.stringify(request)], {
      env: { ...process.env, QX_TEST_FIXTURE_COMMANDS: "", ...env },
      maxBuffer: 64 * 1024 * 1024,
    });
    return withLog ? stdout + stderr : stdout;
  } catch (e) {
    return String(e.stdout ?? "") + (withLog ? String(e.stderr ?? "") : "");  // an error reply exits non-zero
  }
}

export async function engineGap(request) {
  const stdout = await exec(request);
  try {
    const reply = JSON.parse(String(stdout).trim().split("\n").pop());
    const error = reply && typeof reply === "object" && !Array.isArray(reply) ? reply.error : undefined;
    if (typeof error === "string" && /not available in this build/.test(error)) return error;
    return null;
  } catch {
    return `--exec printed no reply: ${stdout}`;
  }
}

// Whether an import runs the recovery engine: a build without it opens
// archives flagged corrupt as they are, and sends no recovery progress.
export async function recoveryGap(file, dirs) {
  const out = await exec({ Command: "list-folders-streaming", PstPath: file, IsCorrupt: true, ScanMode: "fast" }, { TMPDIR: dirs.tmp, LOCALAPPDATA: dirs.appData }, true);
  if (out.includes('"type":"recovery_progress"')) return null;
  return "this build opens archives flagged corrupt as they are (no recovery engine)";
}

export function realServer(dirs) {
  return startServer([], {
    fixtureCommands: false,
    env: { LOCALAPPDATA: dirs.appData, TMPDIR: dirs.tmp, QX_PST_SEARCH_INDEX_DIR: path.join(dirs.base, "index") },
  });
}

export async function openMain(browser, server, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  // A loaded machine may be slow: waits are long, and end on events.
  context.setDefaultTimeout(120_000);
  // The calls the page makes to the shell and the engine requests among
  // them, in order, and the calls still waiting for their reply.
  page.sentCalls = [];
  page.sentRequests = [];
  page.openCalls = new Set();
  // The waits of `untilFrames`, woken at every frame.
  page.frameListeners = new Set();
  const wake = () => {
    for (const listener of [...page.frameListeners]) listener();
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      try {
        const m = JSON.parse(String(payload));
        if (m.kind === "invoke") {
          page.openCalls.add(m.id);
          page.sentCalls.push({ cmd: m.cmd, args: m.args });
        }
        if (m.cmd === "execute_command") page.sentRequests.push(m.args.request);
        wake();
      } catch {
        // not ours
      }
    });
    ws.on("framereceived", ({ payload }) => {
      try {
        const m = JSON.parse(String(payload));
        if (m.kind === "reply") page.openCalls.delete(m.id);
        wake();
      } catch {
        // not ours
      }
    });
  });
  await page.goto(`${server.origin}/index.html?token=${server.token}`);
  await page.locator(".app-frame").waitFor();
  await page.waitForFunction(() => window.__QX_SHELL__ && window.__QX_MAIN__);
  return page;
}

// Resolves once `holds()` says yes, asked now and after every frame the
// page sends or receives; fails after two minutes with the message `what()`
// gives then.
async function untilFrames(page, holds, what) {
  if (holds()) return;
  let timer;
  let listener;
  try {
    await new Promise((resolve, reject) => {
      listener = () => holds() && resolve();
      page.frameListeners.add(listener);
      timer = setTimeout(() => reject(new Error(what())), 120_000);
    });
  } finally {
    clearTimeout(timer);
    page.frameListeners.delete(listener);
  }
}

// Resolves once every call the page made to the shell has been answered.
export function callsAnswered(page) {
  return untilFrames(page, () => page.openCalls.size === 0, () => `calls still unanswered: ${[...page.openCalls]}`);
}

// Resolves once the page has sent an engine request naming `command`,
// among those sent after the first `since` of all the page's requests
// (take `page.sentRequests.length` before the action); fails after two
// minutes.
export function requestSent(page, command, since = 0) {
  const sent = () => page.sentRequests.slice(since).some((r) => r.Command === command);
  return untilFrames(page, sent, () => `no ${command} request was sent`);
}

// Resolves once `check` (async) holds, for a state of the machine that no
// event tells of (a port that opens or closes, a keyring entry); fails
// with `what` after `ms`.
export async function eventually(check, what, ms = 30_000) {
  for (const start = Date.now(); !(await check()); ) {
    if (Date.now() - start > ms) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function scriptDialogs(page, answers) {
  return page.evaluate((a) => window.__QX_SHELL__.invoke("plugin:dialog|script", { answers: a }), answers);
}

export function mainState(page) {
  return page.evaluate(() => {
    const s = window.__QX_MAIN__.state;
    return { ...s, pageRows: s.pageRows.length, searchResults: s.searchResults.length };
  });
}

// Import the files through the Import dialog and wait for the run to end;
// `whileRunning` (when given) runs once the run has started. An import that
// ends in an error fails at once with the error.
export async function importFiles(page, files, mode = "fast", whileRunning = null) {
  await scriptDialogs(page, [files]);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await page.getByRole("button", { name: "Add File" }).click();
  for (const f of files) await page.locator(`tr[data-pending="${f}"]`).waitFor();
  if (mode === "deep") await page.getByText("Deep Scan", { exact: true }).click();
  await page.getByRole("button", { name: "Start Scan" }).click();
  if (whileRunning) await whileRunning();
  await page.waitForFunction((n) => {
    const s = window.__QX_MAIN__.state;
    if (s.importError) return true;
    return !s.loading && s.pendingFiles.length === 0 && s.archives.filter((a) => a.rootId !== "temp_loading").length >= n;
  }, files.length, { timeout: 600_000 });
  const error = await page.evaluate(() => window.__QX_MAIN__.state.importError);
  if (error) throw new Error(`the import of ${files.join(", ")} failed: ${error}`);
}

export async function screenshot(page, name) {
  const dir = process.env.QX_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

export async function clickFolder(page, archivePath, name) {
  const block = page.locator(".archive-block").filter({ has: page.locator(`.archive-row[title="${archivePath}"]`) });
  await block.locator(".folder-row", { hasText: name }).first().click();
}

// Watches the run of the dialog whose store on window.__QX_DIALOGS__ is
// `store` ("exportStore", "migrateStore"): resolves, once the watch is in,
// to `{ ended }`, a promise of what the dialog shows (`status`,
// `processed`, `total` and the last lines of `log`) once its run has
// started and then stopped running. Await it before the click that starts
// the run, so that the start is seen.
export async function runEnded(page, store) {
  await page.evaluate((store) => {
    const s = window.__QX_DIALOGS__[store];
    window.__qxRunEnded = new Promise((resolve) => {
      let started = false;
      const off = s.subscribe(() => {
        if (s.run.running) started = true;
        else if (started) {
          off();
          resolve({ status: s.lines.status, processed: s.lines.processed, total: s.lines.total, log: s.lines.log.lines().slice(-5) });
        }
      });
    });
  }, store);
  const ended = page.evaluate(() => window.__qxRunEnded);
  ended.catch(() => {});  // a page closed before the run ends: only the caller awaiting it needs to hear
  return { ended };
}

// Pauses a run part-way on every machine, however fast: arms the engine's
// test hold so that the run `start` begins stops after `items` items, waits
// until the engine says it holds, and clicks the dialog's Pause while the
// run is held. `store` names the dialog's store on window.__QX_DIALOGS__
// ("exportStore", "migrateStore"), `dialog` the dialog's class. Fails at
// once, with what the page saw, when the run ends before it is held.
// Resolves to the number of items the hold came at.
export async function pauseHeldRun(page, server, { store, dialog, items }, start) {
  const watch = await runEnded(page, store);
  server.holdNextRun(items);
  const held = server.nextLine(/run held after (\d+) items/);
  held.catch(() => {});
  const ended = watch.ended.then((seen) => {
    throw new Error(`the run ended before the engine held it: ${JSON.stringify(seen)}`);
  });
  ended.catch(() => {});
  await start();
  const [, count] = await Promise.race([held, ended]);
  // The engine says it is held on its own stderr, which can come in before
  // the page has read the lines the run sent before it: wait until the page
  // has the held run's progress line, the last line the run sends before it
  // is let go, so that no earlier line lands after the click.
  await Promise.race([
    page.waitForFunction(
      ([store, n]) => (window.__QX_DIALOGS__[store].lines.processed ?? 0) >= n,
      [store, Number(count)],
    ),
    ended,
  ]);
  await page.locator(`.${dialog}`).getByRole("button", { name: "Pause", exact: true }).click();
  return Number(count);
}

// Every message in the mbox files under a folder, by python3's mailbox
// reader; hidden files, Thunderbird's .msf summaries and the paths in `skip`
// are passed over.
export async function mboxCount(folder, skip = []) {
  const script = `
import mailbox, os, sys
total = 0
for root, _, files in os.walk(sys.argv[1]):
    for f in files:
        if f.startswith(".") or f.endswith(".msf") or os.path.join(root, f) in sys.argv[2:]:
            continue
        total += len(mailbox.mbox(os.path.join(root, f), create=False))
print(total)`;
  const { stdout } = await run("python3", ["-c", script, folder, ...skip]);
  return Number(stdout.trim());
}

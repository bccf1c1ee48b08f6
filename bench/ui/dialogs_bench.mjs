// Benchmarks of the Export and Migrate dialogs on the real engine, in
// headless Chromium (never part of the tests):
//
//   QX_BINARY=build/release/src/qx-vantrel node bench/ui/dialogs_bench.mjs [--items N] [--folders N]
//
// 1. Opening each dialog, drop-down, picker and chooser with a 100,000-message
//    archive and a 2,000-folder tree loaded: the longest Event Timing entry
//    of each click (processing through the next paint).
// 2. Exporting the big archive to MBOX through the dialog: the longest
//    main-thread task, progress redraws per second, and the wall time beside
//    the same request run with --exec.
// 3. A flood of 20,000 engine-log lines a second for 10 s: the longest task
//    and what the dialogs' logs kept.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { binary, launchBrowser, startServer } from "../../ui/e2e/harness.mjs";
import { fixtureTool, importFiles, openMain } from "../../ui/e2e/app_helpers.mjs";

const run = promisify(execFile);
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const ITEMS = arg("--items", 100_000);
const FOLDERS = arg("--folders", 2_000);
const base = mkdtempSync(path.join(tmpdir(), "qx-dialogs-bench-"));
const results = {};

async function observe(page) {
  await page.evaluate(() => {
    window.__bench = { events: [], tasks: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.events.push({ name: e.name, duration: e.duration, target: e.target?.textContent?.slice(0, 40) ?? "" });
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__bench.tasks.push(e.duration);
    }).observe({ type: "longtask" });
  });
}

// The longest event entry of one click, with a fallback measure from the
// click to the second animation frame after it.
async function timeClick(page, locator) {
  await page.evaluate(() => (window.__bench.events = []));
  const handle = await locator.elementHandle();
  const frame = await page.evaluate(
    (el) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        el.click();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
      }),
    handle,
  );
  await page.waitForTimeout(50);
  const events = await page.evaluate(() => window.__bench.events.map((e) => e.duration));
  return { eventMs: events.length ? Math.max(...events) : 0, frameMs: Math.round(frame) };
}

const env = (extra = {}) => ({ LOCALAPPDATA: path.join(base, "appdata"), TMPDIR: path.join(base, "tmp"), APPDATA: path.join(base, "roaming"), QX_PST_SEARCH_INDEX_DIR: path.join(base, "index"), ...extra });

try {
  await run("mkdir", ["-p", path.join(base, "fx"), path.join(base, "tmp"), path.join(base, "appdata"), path.join(base, "out"), path.join(base, "out-exec")]);
  await run(fixtureTool, [path.join(base, "fx"), "--big", String(ITEMS), "--folders", String(FOLDERS)], { maxBuffer: 1 << 24 });
  const big = path.join(base, "fx", "big.pst");
  const folders = path.join(base, "fx", "folders.pst");
  const browser = await launchBrowser();

  // 1 and 2: the real engine.
  const server = await startServer([], { fixtureCommands: false, env: env() });
  const page = await openMain(browser, server);
  await importFiles(page, [folders, big]);
  await observe(page);
  const open = {};
  await page.locator(".archive-row", { hasText: "folders.pst" }).click();
  open.exportDialog = await timeClick(page, page.getByRole("button", { name: "Convert" }));
  const exportDialog = page.getByRole("dialog", { name: "Export Items" });
  open.formatList = await timeClick(page, exportDialog.getByRole("button", { name: "Export Format" }));
  await exportDialog.getByRole("option", { name: "MBOX (Mailbox Format)" }).click();
  await exportDialog.getByText("Export specific folders").click();
  open.exportFolderChooser = await timeClick(page, exportDialog.getByRole("button", { name: "Folders to export" }));
  await exportDialog.locator(".dialog-title").click();
  await exportDialog.getByText("Export specific folders").click();
  await exportDialog.getByRole("button", { name: "Close", exact: true }).click();
  open.migrateDialog = await timeClick(page, page.getByRole("button", { name: "Migrate", exact: true }));
  const migrate = page.getByRole("dialog", { name: "Migrate to Email Client" });
  open.targetPicker = await timeClick(page, migrate.getByRole("button", { name: "Target Client" }));
  await migrate.getByRole("option", { name: "IMAP Server" }).click();
  open.presetPicker = await timeClick(page, migrate.getByRole("button", { name: "Select Server" }));
  await migrate.locator(".dialog-title").click();
  await migrate.getByRole("textbox", { name: /^IMAP Server/ }).fill("127.0.0.1");
  await migrate.getByRole("textbox", { name: "Email Address" }).fill("u");
  await migrate.getByRole("textbox", { name: "Password" }).fill("p");
  await migrate.getByRole("button", { name: "Authenticate" }).click();
  await migrate.getByText("Authenticated as u").waitFor();
  await migrate.getByText("Migrate specific folders").click();
  open.migrateFolderChooser = await timeClick(page, migrate.getByRole("button", { name: "Folders to migrate" }));
  await migrate.locator(".dialog-title").click();
  await migrate.getByRole("button", { name: "Close", exact: true }).click();
  results.opening = open;

  // Export of the big archive through the dialog.
  await page.locator(".archive-row", { hasText: "big.pst" }).click();
  await page.getByRole("button", { name: "Convert" }).click();
  await exportDialog.getByRole("textbox", { name: "Destination Folder" }).fill(path.join(base, "out"));
  await page.evaluate(() => {
    const s = window.__QX_DIALOGS__.exportStore;
    window.__bench.tasks = [];
    window.__draws = [];
    let last = null;
    s.subscribe(() => {
      const key = `${s.lines.processed}`;
      if (key !== last) window.__draws.push(performance.now());
      last = key;
    });
  });
  const t0 = Date.now();
  await exportDialog.getByRole("button", { name: "Start Export" }).click();
  await page.waitForFunction(() => /Completed|Error/.test(window.__QX_DIALOGS__.exportStore.lines.status), null, { timeout: 900_000, polling: 50 });
  const dialogMs = Date.now() - t0;
  const { tasks, draws, status } = await page.evaluate(() => ({ tasks: window.__bench.tasks, draws: window.__draws, status: window.__QX_DIALOGS__.exportStore.lines.status }));
  const span = draws.length > 1 ? (draws.at(-1) - draws[0]) / 1000 : 0;
  const request = { Command: "export-pst", PstPath: big, IsCorrupt: true, SavePath: path.join(base, "out-exec"), FolderName: "mbox", Query: JSON.stringify({ incrementalBackup: false, preserveFolderStructure: true, emptyFolders: true, pstPaths: [big] }) };
  const e0 = Date.now();
  await run(binary, ["--exec", JSON.stringify(request)], { env: { ...process.env, QX_TEST_FIXTURE_COMMANDS: "", ...env() }, maxBuffer: 1 << 28 });
  const execMs = Date.now() - e0;
  results.export = {
    status,
    items: ITEMS,
    dialogMs,
    execMs,
    ratio: +(dialogMs / execMs).toFixed(2),
    itemsPerSecond: Math.round(ITEMS / (dialogMs / 1000)),
    longestTaskMs: tasks.length ? Math.max(...tasks) : 0,
    longTasksOver50: tasks.filter((t) => t > 50).length,
    progressRedrawsPerSecond: span ? +(draws.length / span).toFixed(1) : 0,
  };
  await browser.close();
  await server.stop();

  // 3: the flood, through the fixture stand-in.
  const browser2 = await launchBrowser();
  const flood = await startServer([], { fixtureCommands: true, env: env() });
  const fpage = await openMain(browser2, flood);
  await observe(fpage);
  await fpage.evaluate(() => window.__QX_MAIN__.openDialog("migrate"));
  const f0 = Date.now();
  await fpage.evaluate(() => window.__QX_SHELL__.invoke("execute_command", { request: { Command: "export-gmail", Query: JSON.stringify({ rate: 20000, seconds: 10, chars: 60 }) } }));
  const floodMs = Date.now() - f0;
  await fpage.waitForTimeout(200);
  const kept = await fpage.evaluate(() => {
    const m = window.__QX_DIALOGS__.migrateStore.lines.log.lines();
    const e = window.__QX_DIALOGS__.exportStore.lines.log.lines();
    return { migrate: m.length, export: e.length, newest: m.at(-1)?.slice(0, 40), tasks: window.__bench.tasks };
  });
  results.flood = {
    lines: 200_000,
    wallMs: floodMs,
    linesPerSecond: Math.round(200_000 / (floodMs / 1000)),
    longestTaskMs: kept.tasks.length ? Math.max(...kept.tasks) : 0,
    longTasksOver50: kept.tasks.filter((t) => t > 50).length,
    keptMigrate: kept.migrate,
    keptExport: kept.export,
    newest: kept.newest,
  };
  await browser2.close();
  await flood.stop();
  console.log(JSON.stringify(results, null, 2));
} finally {
  rmSync(base, { recursive: true, force: true });
}

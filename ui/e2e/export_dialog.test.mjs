// The Export dialog on the real engine: an MBOX export that is paused and
// resumed, the incomplete-export prompt of the next start, and Start Fresh;
// python3's mailbox module counts what was written.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { callsAnswered, engineGap, importFiles, makeFixtures, mboxCount, openMain, pauseHeldRun, realServer, screenshot, userDirs } from "./app_helpers.mjs";

const ITEMS = 30_000;
const dirs = userDirs();
const gap = await engineGap({ Command: "export-pst", PstPath: "/nonexistent.pst", SavePath: dirs.tmp, FolderName: "mbox" });
let browser;
let server;
let page;
let fixtures;
before(async () => {
  if (gap) return;
  fixtures = await makeFixtures(dirs.fixtures, ITEMS);
  browser = await launchBrowser();
  server = await realServer(dirs);
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

const exportState = () =>
  page.evaluate(() => {
    const s = window.__QX_DIALOGS__.exportStore;
    return { ...s.run, status: s.lines.status, percent: s.lines.percent, log: s.lines.log.lines() };
  });
const exportRequests = () => page.sentRequests.filter((r) => r.Command === "export-pst");

// The paused run stops after 1% of the messages, so that it has written
// some of them and left most.
const HELD_AT = ITEMS / 100;
const pauseExport = (start) => pauseHeldRun(page, server, { store: "exportStore", dialog: "export-dialog", items: HELD_AT }, start);

test("an MBOX export through the dialog: pause, resume, the prompt of the next start, Start Fresh", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const out = path.join(dirs.base, "out");
  mkdirSync(out);
  await importFiles(page, [fixtures.big]);

  await t.test("pause and resume finish the export with every message once", async () => {
    await page.getByRole("button", { name: "Convert" }).click();
    const dialog = page.getByRole("dialog", { name: "Export Items" });
    await screenshot(page, "30-export-idle");
    await dialog.getByRole("button", { name: "Export Format" }).click();
    await screenshot(page, "31-export-formats");
    await dialog.getByRole("option", { name: "MBOX (Mailbox Format)" }).click();
    await dialog.getByRole("textbox", { name: "Destination Folder" }).fill(out);
    await dialog.getByText("Split MBOX File").click();
    await screenshot(page, "32-export-options");
    await dialog.getByText("Split MBOX File").click();

    await pauseExport(() => dialog.getByRole("button", { name: "Start Export" }).click());
    await page.waitForFunction(() => !window.__QX_DIALOGS__.exportStore.run.running);
    const atPause = await exportState();
    assert.equal(atPause.status, "Paused. Click Resume to continue.");
    assert.ok(atPause.paused);
    // The pause stopped the run part-way: what it wrote is on disk, the rest
    // is left for the resume.
    const written = await mboxCount(out);
    assert.ok(written >= HELD_AT && written < ITEMS, `${written} messages written by the paused run`);
    await dialog.getByRole("button", { name: "Resume" }).waitFor();
    await screenshot(page, "33-export-paused");

    await dialog.getByRole("button", { name: "Resume" }).click();
    await page.waitForFunction(() => window.__QX_DIALOGS__.exportStore.lines.status === "Export Completed Successfully" || /Error/.test(window.__QX_DIALOGS__.exportStore.lines.status), null, { timeout: 300_000 });
    const done = await exportState();
    assert.equal(done.status, "Export Completed Successfully");
    // The resumed run kept the log of the paused one.
    for (const line of atPause.log) assert.ok(done.log.includes(line), `lost line ${line}`);
    const [first, second] = exportRequests();
    assert.equal(JSON.parse(first.Query).incrementalBackup, true);
    assert.equal(JSON.parse(second.Query).incrementalBackup, true);
    assert.equal(first.FolderName, "mbox");
    assert.equal(await mboxCount(out), ITEMS);
    await screenshot(page, "34-export-done");
  });

  await t.test("an interrupted export is found by the next start; Start Fresh sends a full run", async () => {
    const dialog = page.getByRole("dialog", { name: "Export Items" });
    await pauseExport(() => dialog.getByRole("button", { name: "Start Export" }).click());
    await page.waitForFunction(() => !window.__QX_DIALOGS__.exportStore.run.running);
    await dialog.getByRole("button", { name: "Stop" }).click();
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await page.getByRole("button", { name: "Convert" }).click();

    const sent = exportRequests().length;
    await dialog.getByRole("button", { name: "Start Export" }).click();
    await dialog.getByText("Incomplete export detected!").waitFor();
    await callsAnswered(page);
    assert.equal(exportRequests().length, sent, "nothing is sent before the user chooses");
    await screenshot(page, "35-export-incomplete");

    // Each run writes files of its own: count only what the fresh run wrote.
    const earlier = readdirSync(out).map((f) => path.join(out, f));
    await dialog.getByRole("button", { name: "Start Fresh" }).click();
    await page.waitForFunction(() => window.__QX_DIALOGS__.exportStore.lines.status === "Export Completed Successfully", null, { timeout: 300_000 });
    assert.equal(JSON.parse(exportRequests().at(-1).Query).incrementalBackup, false);
    assert.equal(await mboxCount(out, earlier), ITEMS);
  });
});

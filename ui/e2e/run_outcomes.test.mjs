// How the ends of runs are shown, on the real engine: an import that stops at
// a file of random bytes leaves its error for the Import dialog to show when
// it is opened again, and an export shows its final status in its dialog
// while no toast of its engine lines stays up after it. The PDF export's
// text is read back with pdftotext.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { engineGap, importFiles, mainState, makeFixtures, openMain, realServer, runEnded, screenshot, scriptDialogs, userDirs } from "./app_helpers.mjs";

const run = promisify(execFile);
const dirs = userDirs();
const fixtures = await makeFixtures(dirs.fixtures);
const attachments = path.join(dirs.fixtures, "attachments.pst");
const random = path.join(dirs.fixtures, "random.pst");
writeFileSync(random, randomBytes(64 * 1024));
const gap = await engineGap({ Command: "export-pst", PstPath: "/nonexistent.pst", SavePath: dirs.tmp, FolderName: "pdf" });
let browser;
let server;
let page;
before(async () => {
  if (gap) return;
  browser = await launchBrowser();
  server = await realServer(dirs);
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

const importDialog = () => page.getByRole("dialog", { name: "Import PST / OST Files" });

test("an import stopped by a file of random bytes shows its error when the dialog is opened again", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  t.after(() => page.evaluate(() => window.__QX_MAIN__.closeDialog("import")));
  const files = [random, fixtures.hostile, attachments];
  await scriptDialogs(page, [files]);
  await page.getByRole("button", { name: "Import", exact: true }).click();
  await importDialog().getByRole("button", { name: "Add File" }).click();
  for (const f of files) await importDialog().locator(`tr[data-pending="${f}"]`).waitFor();
  await importDialog().getByText("Deep Scan", { exact: true }).click();
  await importDialog().getByRole("button", { name: "Start Scan" }).click();
  await page.waitForFunction(() => !window.__QX_MAIN__.state.loading && window.__QX_MAIN__.state.importError);
  const s = await mainState(page);
  assert.deepEqual(s.pendingFiles, files);
  assert.equal(s.dialogs.import, false);
  assert.match(await page.locator(".status-toast .status-text").textContent(), /^\[Deep Scan\] Import error: /);

  await page.getByRole("button", { name: "Import", exact: true }).click();
  const shown = await importDialog().locator(".import-error").allTextContents();
  console.log(`reopened Import dialog's error line: ${JSON.stringify(shown)}`);
  assert.deepEqual(shown, [s.importError]);
  await screenshot(page, "42-import-error-reopened");
  // Acting in the dialog clears it: removing the failed file.
  await importDialog().getByRole("button", { name: "Remove random.pst" }).click();
  assert.equal(await importDialog().locator(".import-error").count(), 0);
  await importDialog().getByRole("button", { name: "Close", exact: true }).click();
});

test("an export's dialog shows how the run ended, and no toast of the run stays up", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  await page.evaluate(() => {
    const win = window.__QX_MAIN__;
    for (const p of win.state.pendingFiles.slice()) win.removePendingFile(p);
  });
  await importFiles(page, [attachments]);
  await page.getByRole("button", { name: "Convert" }).click();
  const dialog = page.getByRole("dialog", { name: "Export Items" });
  await dialog.getByRole("button", { name: "Export Format" }).click();
  await dialog.getByRole("option", { name: "PDF (Document)" }).click();
  // Every status line the toast shows while the export runs.
  await page.evaluate(() => {
    window.__runStatuses = [];
    window.__QX_MAIN__.subscribe(() => {
      const s = window.__QX_MAIN__.state;
      if (s.exportBusy && s.statusText && !window.__runStatuses.includes(s.statusText)) window.__runStatuses.push(s.statusText);
    });
  });
  const blocker = path.join(dirs.base, "a file");
  writeFileSync(blocker, "");
  const out = path.join(dirs.base, "pdf out");
  mkdirSync(out);

  for (const [destination, outcome] of [
    [out, /^Export Completed Successfully$/],
    [path.join(blocker, "under a file"), /^Export Error: ./],
  ]) {
    await t.test(`into ${destination}`, async () => {
      await dialog.getByRole("textbox", { name: "Destination Folder" }).fill(destination);
      // The reply ends the run; the box then holds the final status.
      const { ended } = await runEnded(page, "exportStore");
      await dialog.getByRole("button", { name: "Start Export" }).click();
      await ended;
      // Drawn idle again: the footer offers the next start.
      await dialog.getByRole("button", { name: "Start Export" }).waitFor();
      const shown = (await dialog.locator(".progress-box .progress-layer .progress-status").allTextContents())[0] ?? "(no progress box)";
      const state = await mainState(page);
      const runStatuses = await page.evaluate(() => window.__runStatuses);
      console.log(`export into ${path.basename(destination)}: box "${shown}", toast ${JSON.stringify(state.statusText)}`);
      assert.match(shown, outcome);
      assert.ok(runStatuses.length > 0, "the run showed its lines while it ran");
      assert.equal(runStatuses.includes(state.statusText), false, `the toast still shows "${state.statusText}"`);
      await screenshot(page, `43-export-ended-${path.basename(destination)}`);
    });
  }

  await t.test("the PDF names the files the reading pane lists", async () => {
    const pdfs = readdirSync(out, { recursive: true }).filter((f) => f.endsWith(".pdf"));
    const text = async (name) => {
      const file = pdfs.find((f) => path.basename(f) === name);
      assert.ok(file, `${name} among ${pdfs}`);
      return (await run("pdftotext", ["-enc", "UTF-8", path.join(out, file), "-"])).stdout;
    };
    // Only the two images its HTML shows: no Attachments row.
    assert.doesNotMatch(await text("HTML body.pdf"), /Attachments:/);
    assert.match(await text("Mixed attachments.pdf"), /Attachments: 3 /);
  });
  await dialog.getByRole("button", { name: "Close", exact: true }).click();
});

// End-to-end test of the scan snapshot on the real engine: archives imported
// through the page are saved with Save Scan, and a fresh application process
// (its own settings and workspace, so nothing of the first run is on disk for
// it, and the fixture archive moved away) loads them with Load Scan and shows
// the same trees and messages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, renameSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import {
  clickFolder,
  engineGap,
  importFiles,
  makeFixtures,
  openMain,
  realServer,
  sample,
  screenshot,
  scriptDialogs,
  userDirs,
} from "./app_helpers.mjs";

const CONTACTS = sample("hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/SampleContacts.pst");

const first = userDirs();
const second = userDirs();
const fixtures = await makeFixtures(first.fixtures);
const archives = existsSync(CONTACTS) ? [fixtures.hostile, CONTACTS] : [fixtures.hostile];
const snapshotGap =
  (await engineGap({ Command: "load-scan-info", PstPath: path.join(first.base, "none.qxscan") })) ??
  (await engineGap({ Command: "list-messages", PstPath: fixtures.hostile, FolderName: "Inbox" }));

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(first.base, { recursive: true, force: true });
  rmSync(second.base, { recursive: true, force: true });
});

// What the archive pane holds: every archive with its flags and its folder
// tree as names and item counts (folder ids are the engine's own and may be
// compared only within one run).
function trees(page) {
  return page.evaluate(() => {
    const walk = (nodes) => nodes.map((n) => [n.name, n.count, walk(n.children)]);
    return window.__QX_MAIN__.state.archives.map((a) => ({
      id: a.id,
      name: a.name,
      isCorrupt: a.isCorrupt ?? false,
      scanMode: a.scanMode ?? null,
      rootCount: a.rootCount ?? 0,
      folders: walk(a.folders),
    }));
  });
}

// The Inbox of the fixture archive as the list holds it.
async function inboxRows(page) {
  await clickFolder(page, fixtures.hostile, "Inbox");
  await page.waitForFunction(() => !window.__QX_MAIN__.state.loading && window.__QX_MAIN__.state.pageRows.length > 0);
  await page.locator(".message-row").first().waitFor();
  return page.evaluate(() => window.__QX_MAIN__.state.pageRows.map((r) => [r.id, r.subject, r.from, r.date, r.size, r.has_attachments, r.is_read]));
}

// Statuses the toast shows from now on.
function recordStatuses(page) {
  return page.evaluate(() => {
    window.__statuses = [];
    window.__QX_MAIN__.subscribe(() => {
      const text = window.__QX_MAIN__.state.statusText;
      if (text && window.__statuses.at(-1) !== text) window.__statuses.push(text);
    });
  });
}

async function waitIdle(page) {
  await page.waitForFunction(() => {
    const s = window.__QX_MAIN__.state;
    return !s.loading && !s.recoveryRunning;
  });
}

test("a saved scan loads in a fresh process with the same folders and messages", { skip: snapshotGap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const snapshot = path.join(first.base, "Recovery_Scan.qxscan");
  let expectedTrees;
  let expectedRows;

  await t.test("Save Scan sends every shown archive and writes the file", async () => {
    const server = await realServer(first);
    t.after(() => server.stop());
    const page = await openMain(browser, server);
    await importFiles(page, archives);
    expectedTrees = await trees(page);
    assert.deepEqual(expectedTrees.map((a) => a.id), archives);
    assert.ok(expectedTrees.every((a) => a.folders.length > 0), JSON.stringify(expectedTrees));
    expectedRows = await inboxRows(page);

    await recordStatuses(page);
    await scriptDialogs(page, [snapshot]);
    await page.getByRole("button", { name: "Save Scan" }).click();
    await page.waitForFunction(() => window.__statuses.some((s) => /^Successfully saved|Error|Cancelled/.test(s)));
    await waitIdle(page);
    const statuses = await page.evaluate(() => window.__statuses);
    assert.ok(statuses.includes("Successfully saved encrypted scan info (.qxscan)!"), JSON.stringify(statuses));
    assert.ok(statuses.some((s) => /^\[Save Scan Info\] \d+% - Encrypting \.qxscan\.\.\.$/.test(s)), JSON.stringify(statuses));
    const save = page.sentRequests.filter((r) => r.Command === "save-scan-info");
    assert.equal(save.length, 1);
    assert.equal(save[0].SavePath, snapshot);
    assert.deepEqual(JSON.parse(save[0].Query), { pstPaths: archives });
    assert.ok(statSync(snapshot).size > 64 + 32);
    await page.context().close();
  });

  await t.test("Load Scan in a fresh process restores them", async () => {
    // The snapshot holds the recovered data itself: the source may be gone.
    renameSync(fixtures.hostile, `${fixtures.hostile}.moved`);
    const server = await realServer(second);
    t.after(() => server.stop());
    const page = await openMain(browser, server);
    assert.deepEqual(await trees(page), []);

    await recordStatuses(page);
    await scriptDialogs(page, [[snapshot]]);
    await page.getByRole("button", { name: "Load Scan" }).click();
    await page.waitForFunction(() => window.__statuses.some((s) => /^Successfully loaded|Error|Cancelled/.test(s)));
    await waitIdle(page);
    const statuses = await page.evaluate(() => window.__statuses);
    assert.ok(statuses.includes("Successfully loaded encrypted scan info (.qxscan)!"), JSON.stringify(statuses));
    const load = page.sentRequests.filter((r) => r.Command === "load-scan-info");
    assert.deepEqual(load.map((r) => r.PstPath), [snapshot]);

    assert.deepEqual(await trees(page), expectedTrees);
    assert.equal(await page.evaluate(() => window.__QX_MAIN__.state.selectedArchive), archives[0]);
    assert.deepEqual(await inboxRows(page), expectedRows);
    const names = await page.locator(".archive-row .archive-name").allTextContents();
    assert.deepEqual(names, archives.map((a) => path.basename(a)));
    await screenshot(page, "20-scan-loaded");
    await page.context().close();
  });
});

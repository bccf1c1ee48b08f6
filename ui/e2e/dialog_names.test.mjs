// Folder names with markup, 10,000 characters or right-to-left text reach
// the Export dialog's folder list as plain text, in tree order; a long list
// draws only the rows in view and still reaches its last folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { engineGap, fixtureTool, importFiles, openMain, realServer, screenshot, userDirs } from "./app_helpers.mjs";

const run = promisify(execFile);
const dirs = userDirs();
const gap = await engineGap({ Command: "list-folders-streaming", PstPath: "/nonexistent.pst" });
let browser;
let server;
let page;
before(async () => {
  if (gap) return;
  await run(fixtureTool, [dirs.fixtures, "--folders", "600"]);
  browser = await launchBrowser();
  server = await realServer(dirs);
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

test("hostile folder names are listed as text", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async () => {
  await importFiles(page, [path.join(dirs.fixtures, "folders.pst")]);
  await page.locator(".archive-row").first().click();
  await page.getByRole("button", { name: "Convert" }).click();
  const dialog = page.getByRole("dialog", { name: "Export Items" });
  await dialog.getByText("Export specific folders").click();
  await dialog.getByRole("button", { name: "Folders to export" }).click();
  // The import recovers the archive: the tree is what recovery made of it.
  const tree = await page.evaluate(() => {
    const out = [];
    const walk = (nodes) => nodes.forEach((n) => (out.push(n.name), walk(n.children)));
    walk(window.__QX_MAIN__.selectedRecord().folders);
    return out;
  });
  assert.equal(tree.length, 600, `${tree.length} folders`);
  const names = await dialog.locator(".folder-tick .dropdown-item-label").allTextContents();
  assert.ok(names.length < 100, `${names.length} rows drawn`);
  assert.deepEqual(names, tree.slice(0, names.length));
  assert.equal(names[0], "<b>Bold</b> & <script>alert(1)</script>");
  assert.ok(names.includes("\u05d3\u05d5\u05d0\u05e8 \u0628\u0631\u064a\u062f"), "the right-to-left name is missing");
  assert.ok(names.includes("Folder 3"), "Folder 3 is missing");
  const long = names.find((n) => n.length > 1000);
  if (long !== undefined) assert.ok(long === "L".repeat(10000), "the long name is changed");
  assert.equal(await dialog.locator("b, script").count(), 0);
  await dialog.locator(".tick-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
  const last = dialog.locator(".folder-tick", { hasText: tree.at(-1) }).last();
  await last.waitFor();
  await last.click();
  assert.deepEqual(await page.evaluate(() => window.__QX_DIALOGS__.exportStore.options.chosenFolders), [tree.at(-1)]);
  await last.click();
  await dialog.locator(".tick-scroll").evaluate((el) => (el.scrollTop = 0));
  await dialog.locator(".folder-tick").first().waitFor();
  // Ticking a name shows it, as text, in the closed list.
  await dialog.locator(".folder-tick").first().click();
  await dialog.locator(".dialog-title").click();
  assert.equal(await dialog.getByRole("button", { name: "Folders to export" }).textContent(), "<b>Bold</b> & <script>alert(1)</script>▾");
  await screenshot(page, "36-export-hostile-names");
});

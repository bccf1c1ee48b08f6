// End-to-end tests of the main window's dialogs on the real binary: the
// Import dialog's pending list (file picker, folder scan, duplicates), a
// failed import, dropped files, the Filter dialog's badge and the quit
// confirmation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { callsAnswered, mainState, openMain, realServer, screenshot, scriptDialogs, userDirs } from "./app_helpers.mjs";

const dirs = userDirs();
let browser;
let server;
let page;
before(async () => {
  browser = await launchBrowser();
  server = await realServer(dirs);
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

const pendingRows = () => page.locator("tr[data-pending]").evaluateAll((rows) => rows.map((r) => r.dataset.pending));

test("the Import dialog keeps one row per pending path", { timeout: TEST_LIMIT_MS }, async () => {
  const folder = path.join(dirs.base, "scan");
  mkdirSync(path.join(folder, "sub"), { recursive: true });
  for (const f of ["x.pst", "sub/y.OST", "notes.txt"]) writeFileSync(path.join(folder, f), "");
  const empty = path.join(dirs.base, "empty");
  mkdirSync(empty);

  await page.getByRole("button", { name: "Import", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Import PST / OST Files" });
  await dialog.getByText("No files added yet.").waitFor();
  assert.ok(await dialog.getByRole("button", { name: "Done" }).isVisible());

  await scriptDialogs(page, [["/data/a.pst", "/data/b.pst"], ["/data/b.pst", "/data/c/"], folder, null, empty]);
  await dialog.getByRole("button", { name: "Add File" }).click();
  await dialog.locator('tr[data-pending="/data/b.pst"]').waitFor();
  await dialog.getByRole("button", { name: "Add File" }).click();
  await dialog.locator('tr[data-pending="/data/c/"]').waitFor();
  await dialog.getByRole("button", { name: "Add Folder" }).click();
  await dialog.locator(`tr[data-pending="${path.join(folder, "x.pst")}"]`).waitFor();
  await dialog.getByRole("button", { name: "Add Folder" }).click();  // cancelled picker
  await dialog.getByRole("button", { name: "Add Folder" }).click();  // folder without archives
  await callsAnswered(page);
  assert.deepEqual(await pendingRows(), [
    "/data/a.pst",
    "/data/b.pst",
    "/data/c/",
    path.join(folder, "x.pst"),
    path.join(folder, "sub", "y.OST"),
  ]);
  // A path ending in a separator shows the whole path as its name.
  assert.match(await dialog.locator('tr[data-pending="/data/c/"] td').first().textContent(), /^\/data\/c\/ \(Pending\)$/);
  await screenshot(page, "20-import-pending");

  await dialog.getByRole("button", { name: "Remove b.pst" }).click();
  assert.equal((await pendingRows()).includes("/data/b.pst"), false);
  assert.ok(await dialog.getByRole("button", { name: "Start Scan" }).isEnabled());
  await dialog.getByRole("button", { name: "Close", exact: true }).click();
  assert.equal(await dialog.count(), 0);
  assert.equal((await mainState(page)).pendingFiles.length, 4);  // closing keeps the list
});

test("a failed import keeps its files pending and shows the engine's error", { timeout: TEST_LIMIT_MS }, async () => {
  await page.evaluate(() => {
    const win = window.__QX_MAIN__;
    for (const p of win.state.pendingFiles.slice()) win.removePendingFile(p);
    win.addPendingFiles(["/nonexistent/first.pst", "/nonexistent/second.pst"]);
  });
  await page.getByRole("button", { name: "Import", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Import PST / OST Files" });
  await dialog.getByText("Deep Scan", { exact: true }).click();
  await dialog.getByRole("button", { name: "Start Scan" }).click();
  await page.waitForFunction(() => !window.__QX_MAIN__.state.loading && window.__QX_MAIN__.state.importError);
  const s = await mainState(page);
  assert.deepEqual(s.pendingFiles, ["/nonexistent/first.pst", "/nonexistent/second.pst"]);
  assert.deepEqual(s.archives, []);  // no placeholder left behind
  assert.match(await page.locator(".status-toast .status-text").textContent(), /^\[Deep Scan\] Import error: ./);
  // Opened again, the dialog shows the error until the user acts in it; the
  // scan mode was kept.
  await page.getByRole("button", { name: "Import", exact: true }).click();
  assert.equal(await dialog.locator(".import-error").textContent(), s.importError);
  assert.ok(await dialog.getByRole("radio", { name: "Deep Scan" }).isChecked());
  await dialog.getByText("Fast Scan", { exact: true }).click();
  assert.equal(await dialog.locator(".import-error").count(), 0);
  await dialog.getByText("Deep Scan", { exact: true }).click();
  await dialog.getByRole("button", { name: "Close", exact: true }).click();
});

test("dropping files without archives says so and opens nothing", { timeout: TEST_LIMIT_MS }, async () => {
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "notes.txt"));
    const frame = document.querySelector(".app-frame");
    frame.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, bubbles: true }));
    frame.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true }));
  });
  await page.locator(".status-toast", { hasText: "No .pst or .ost files were found in the dropped item(s)." }).waitFor();
  assert.equal(await page.locator(".drop-overlay").count(), 0);
  assert.equal(await page.getByRole("dialog", { name: "Import PST / OST Files" }).count(), 0);
});

test("the Filter dialog edits a copy and the toolbar counts active criteria", { timeout: TEST_LIMIT_MS }, async () => {
  const button = page.getByRole("button", { name: /^Filter/ });
  await button.click();
  const dialog = page.getByRole("dialog", { name: "Filter Items" });
  await dialog.getByText("No folder loaded").waitFor();
  await dialog.getByPlaceholder("Name or email address...").fill("  Alice ");
  await dialog.getByText("With Attachments").click();
  await dialog.getByPlaceholder("e.g. 100").fill("1");
  await dialog.getByPlaceholder("e.g. 5000").fill("9");
  await dialog.getByPlaceholder("Filter by keyword in subject...").press("Enter");  // Enter applies
  assert.equal(await dialog.count(), 0);
  assert.equal(await button.locator(".filter-badge").textContent(), "3");
  await screenshot(page, "21-filter-badge");

  await button.click();
  assert.equal(await dialog.getByPlaceholder("Name or email address...").inputValue(), "  Alice ");
  await dialog.getByRole("button", { name: "Reset All" }).click();
  assert.equal(await dialog.getByPlaceholder("Name or email address...").inputValue(), "");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await button.locator(".filter-badge").textContent(), "3");  // nothing applied
  await button.click();
  await dialog.getByRole("button", { name: "Reset All" }).click();
  await dialog.getByRole("button", { name: "Apply Filters" }).click();
  assert.equal(await button.locator(".filter-badge").count(), 0);
});

test("the quit confirmation", { timeout: TEST_LIMIT_MS }, async () => {
  await page.getByRole("button", { name: "Close", exact: true }).first().click();
  const dialog = page.getByRole("dialog", { name: "Quit" });
  await dialog.getByText("Are you sure you want to quit?").waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await dialog.count(), 0);
});

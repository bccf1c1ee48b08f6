// The reading pane's attachment table on the real engine: its Action column
// at the window widths people use, an attached message offered as ".eml",
// and the preview of an empty file. python3's email module reads the saved
// message back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { callsAnswered, clickFolder, engineGap, importFiles, makeFixtures, openMain, realServer, requestSent, screenshot, scriptDialogs, userDirs } from "./app_helpers.mjs";

const run = promisify(execFile);
const dirs = userDirs();
await makeFixtures(dirs.fixtures);
const archive = path.join(dirs.fixtures, "attachments.pst");
const gap = await engineGap({ Command: "list-messages", PstPath: archive, FolderName: "Inbox" });
let browser;
let server;
let page;
before(async () => {
  if (gap) return;
  browser = await launchBrowser();
  server = await realServer(dirs);
  page = await openMain(browser, server, { width: 1000, height: 700 });
  await importFiles(page, [archive]);
  await clickFolder(page, archive, "Inbox");
  await page.locator(".message-row", { hasText: "Mixed attachments" }).click();
  await page.getByRole("button", { name: /3 Attachments/ }).click();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

const rows = () => page.locator(".attachments-table tbody tr");
// Opens the preview and waits for the engine's reply and its drawing.
const previewOf = async (name) => {
  const sent = page.sentRequests.length;
  await rows().filter({ hasText: name }).getByText("Preview").click();
  await requestSent(page, "preview-attachment", sent);
  await callsAnswered(page);
  const dialog = page.getByRole("dialog", { name: "Attachment Preview" });
  await dialog.getByText("Extracting attachment...").waitFor({ state: "detached" });
  return dialog;
};
const closePreview = () => page.evaluate(() => window.__QX_MAIN__.setPreviewAttachment(null));

test("the Action column shows its header and every Preview link whole", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async () => {
  for (const width of [1000, 1280, 1920]) {
    await page.setViewportSize({ width, height: 800 });
    const cells = await page.locator(".attachments-table").evaluate((table) =>
      [...table.querySelectorAll("th:last-child, td:last-child")].map((cell) => {
        const text = cell.querySelector("a") ?? cell;
        return { text: cell.textContent, width: cell.getBoundingClientRect().width, cut: text.scrollWidth > cell.clientWidth };
      }),
    );
    console.log(`window ${width}: Action column ${cells[0].width} px`);
    assert.equal(cells[0].text, "Action");
    assert.equal(cells.length, 4);
    for (const c of cells) {
      assert.ok(c.width >= 60, `window ${width}: "${c.text}" in a column ${c.width} px wide`);
      assert.equal(c.cut, false, `window ${width}: "${c.text}" is cut`);
    }
    await screenshot(page, `40-attachments-${width}`);
  }
  await page.setViewportSize({ width: 1000, height: 700 });
});

test("an attached message is offered and saved as a .eml message", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  t.after(closePreview);
  assert.deepEqual(await rows().locator(".attachment-name").allTextContents(), [
    "empty.txt",
    "message 1.eml",
    "Quarterly report for the board of directors, final version with appendices.pdf",
  ]);
  const dialog = await previewOf("message 1");
  assert.match(await dialog.textContent(), /This file type \(rfc822\) cannot be previewed/);
  const saved = path.join(dirs.base, "saved message.eml");
  await scriptDialogs(page, [saved]);
  await dialog.getByRole("button", { name: "Download File" }).click();
  await page.waitForFunction(() => !document.querySelector(".preview-download.is-waiting"));
  const saves = page.sentCalls.filter((c) => c.cmd === "plugin:dialog|save");
  assert.equal(saves.at(-1).args.defaultPath, "message 1.eml");
  const { stdout } = await run("python3", [
    "-c",
    "import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb')); print(m['Subject'])",
    saved,
  ]);
  assert.equal(stdout.trim(), "Inner message");
});

test("the preview of an empty attachment says it is empty", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  t.after(closePreview);
  const dialog = await previewOf("empty.txt");
  const body = await dialog.locator(".preview-body").textContent();
  console.log(`empty.txt preview: ${JSON.stringify(body)}`);
  assert.match(body, /This attachment is empty \(0 bytes\)/);
  await screenshot(page, "41-attachment-empty");
});

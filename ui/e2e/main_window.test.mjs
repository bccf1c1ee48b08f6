// End-to-end tests of the main window on the real engine, in headless
// Chromium: importing archives through the Import dialog, the trees, paging,
// the five reading views, attachment preview and save, read marks that
// survive a restart, and hostile message HTML. Commands that have not landed
// in this build skip their tests with the engine's own words.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import {
  clickFolder,
  engineGap,
  importFiles,
  mainState,
  makeFixtures,
  openMain,
  realServer,
  recoveryGap,
  sample,
  screenshot,
  scriptDialogs,
  userDirs,
} from "./app_helpers.mjs";

const CONTACTS = sample("hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/SampleContacts.pst");
const noContacts = existsSync(CONTACTS) ? undefined : `sample not available: ${CONTACTS}`;

const dirs = userDirs();
const fixtures = await makeFixtures(dirs.fixtures, 100_000);
const browsingGap = await engineGap({ Command: "list-messages", PstPath: fixtures.hostile, FolderName: "Inbox" });
const noRecovery = await recoveryGap(fixtures.hostile, dirs);
const searchGap = await engineGap({ Command: "search-messages", PstPath: fixtures.hostile, FolderName: "__ALL__", Query: "x" });

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(dirs.base, { recursive: true, force: true });
});

// Rows of the list as the user sees them.
function visibleSubjects(page) {
  return page.locator(".message-row .message-subject").allTextContents();
}

async function openRow(page, subject) {
  await page.locator(".message-row", { has: page.locator(".message-subject", { hasText: subject }) }).first().click();
  await page.locator(".reading-toolbar").waitFor();
}

test("importing, browsing and reading on the real engine", { skip: browsingGap ?? noContacts ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const server = await realServer(dirs);
  t.after(() => server.stop());
  const page = await openMain(browser, server);
  await screenshot(page, "01-empty");

  await t.test("two samples through the Import dialog, with recovery progress and their trees", async (st) => {
    // Every status the toast shows during the run.
    await page.evaluate(() => {
      window.__statuses = [];
      window.__QX_MAIN__.subscribe(() => {
        const text = window.__QX_MAIN__.state.statusText;
        if (text && window.__statuses.at(-1) !== text) window.__statuses.push(text);
      });
    });
    await importFiles(page, [fixtures.hostile, CONTACTS]);
    const statuses = await page.evaluate(() => window.__statuses);
    if (noRecovery) st.diagnostic(`recovery progress not checked: ${noRecovery}`);
    else assert.ok(statuses.some((s) => /^\[Fast Scan\] \d+% - /.test(s)), `no progress among ${JSON.stringify(statuses)}`);
    assert.ok(statuses.some((s) => /successfully recovered/i.test(s)), `no completion among ${JSON.stringify(statuses)}`);
    const archives = await page.locator(".archive-row .archive-name").allTextContents();
    assert.deepEqual(archives, ["hostile.pst", "SampleContacts.pst"]);
    await page.locator(".archive-row", { hasText: "SampleContacts.pst" }).click();  // expand the second
    const folders = await page.locator(".folder-row .folder-name").allTextContents();
    assert.ok(folders.includes("Inbox"), `folders: ${folders}`);
    assert.ok(folders.includes("Contacts"), `folders: ${folders}`);
    await screenshot(page, "02-imported-trees");
  });

  await t.test("a message in all five views", async () => {
    await clickFolder(page, fixtures.hostile, "Inbox");
    await page.locator(".message-row").first().waitFor();
    await openRow(page, "Plain hello");
    const body = page.locator(".reading-body");
    await body.getByText("see you on Monday.").waitFor();
    assert.equal(await page.locator(".item-subject").textContent(), "Plain hello");
    await screenshot(page, "03-view-html");

    await page.getByRole("tab", { name: "Plain" }).click();
    await body.locator(".plain-body").getByText("Hello Bob,").waitFor();
    await screenshot(page, "04-view-plain");

    await page.getByRole("tab", { name: "HEX" }).click();
    const dump = await body.locator(".hex-dump").textContent();
    assert.match(dump, /^00000000  [0-9A-F]{2} /);
    await screenshot(page, "05-view-hex");

    await page.getByRole("tab", { name: "Headers" }).click();
    await body.locator(".headers-text b", { hasText: "Message-ID:" }).waitFor();
    assert.ok(await body.locator(".header-continuation", { hasText: "with ESMTP id 42" }).count());
    await screenshot(page, "06-view-headers");

    await page.getByRole("tab", { name: "MAPI" }).click();
    const title = await body.locator(".view-title").textContent();
    assert.match(title, /^MAPI Properties \(\d+\)$/);
    assert.ok(await body.locator(".props-table tbody tr").count() > 5);
    await screenshot(page, "07-view-mapi");
    await page.getByRole("tab", { name: "HTML" }).click();
  });

  await t.test("typing searches once after a pause, and clearing ends the search", { skip: searchGap ?? false }, async () => {
    const box = page.getByRole("searchbox", { name: "Search items" });
    const before = page.sentRequests.length;
    await box.pressSequentially("hello", { delay: 40 });
    await page.waitForFunction(() => !window.__QX_MAIN__.state.searching && window.__QX_MAIN__.state.searchResults.length > 0);
    const searches = page.sentRequests.slice(before).filter((r) => r.Command === "search-messages");
    assert.deepEqual(searches.map((r) => [r.Query, r.Take]), [["hello", 1000]]);
    assert.deepEqual(await visibleSubjects(page), ["Plain hello"]);
    assert.equal(await page.locator(".list-count").textContent(), "1 hits");
    await screenshot(page, "07b-search");
    await box.fill("");
    await page.locator(".list-count", { hasText: "3 items" }).waitFor();
    const last = page.sentRequests.filter((r) => r.Command === "search-messages").at(-1);
    assert.deepEqual([last.Query, last.Take], ["", 0]);
  });

  await t.test("a hostile message's scripts never run and remote content waits for the user", async () => {
    const remote = [];
    let pixelSeen;
    const pixelLoaded = new Promise((resolve) => (pixelSeen = resolve));
    await page.context().route(/remote\.example/, (route) => {
      remote.push(route.request().url());
      if (route.request().url().endsWith("/pixel.gif")) pixelSeen();
      route.fulfill({ status: 200, contentType: "image/gif", body: Buffer.from("R0lGODlhAQABAAAAACw=", "base64") });
    });
    // Every probe of the message posts to the top window when it runs.
    await page.evaluate(() => {
      window.__qxProbeMessages = [];
      window.addEventListener("message", (e) => {
        if (typeof e.data === "string" && e.data.startsWith("qx-probe:")) window.__qxProbeMessages.push(e.data);
      });
    });
    const probes = () => page.evaluate(() => ({ messages: window.__qxProbeMessages, flag: window.__qxProbe ?? null, title: document.title }));
    const quiet = { messages: [], flag: null, title: "QX Vantrel PST/OST Recovery Tool" };
    await openRow(page, "Hostile HTML");
    const frame = page.frameLocator("iframe.html-frame");
    await frame.getByText("Quarterly numbers").waitFor();
    // Nothing can be awaited for a script that must not run: the page is
    // given a moment, as it is after the clicks.
    await page.waitForTimeout(500);
    // The links and the form do nothing either.
    await frame.locator("#js-link").click();
    await frame.locator("#send").click().catch(() => {});
    await page.waitForTimeout(300);
    assert.deepEqual(await probes(), quiet);
    assert.deepEqual(remote, []);
    assert.equal(await page.frames().filter((f) => f.url().includes("remote.example")).length, 0);
    await screenshot(page, "08-hostile-blocked");

    await page.getByRole("button", { name: "Load remote images" }).click();
    await frame.getByText("Quarterly numbers").waitFor();
    await pixelLoaded;
    assert.ok(remote.some((u) => u.endsWith("/pixel.gif")), `remote loads: ${remote}`);
    assert.ok(!remote.some((u) => /refresh|submit|object/.test(u)), `remote loads: ${remote}`);
    assert.deepEqual(await probes(), quiet);

    // The probe itself works: the same HTML in a frame that may run scripts
    // (a blank page of its own) posts its messages.
    const html = await page.evaluate(() => window.__QX_MAIN__.state.detail.html_body);
    const control = await page.context().newPage();
    await control.evaluate((source) => {
      window.__qxProbeMessages = [];
      window.addEventListener("message", (e) => typeof e.data === "string" && window.__qxProbeMessages.push(e.data));
      const f = document.createElement("iframe");
      f.sandbox = "allow-scripts";
      f.srcdoc = source;
      document.body.append(f);
    }, html);
    await control.waitForFunction(() => window.__qxProbeMessages.includes("qx-probe:script") && window.__qxProbeMessages.includes("qx-probe:onload"));
    await control.close();
    // The archive the script tried to remove is still there.
    assert.ok((await mainState(page)).archives.some((a) => a.id === fixtures.hostile));
  });

  await t.test("attachments: preview text, a notice for other kinds, and a save with the source's bytes", async () => {
    // From the hostile message (the oldest) one row up with the keyboard.
    await page.locator(".message-scroll").press("ArrowUp");
    await page.locator(".item-subject", { hasText: "Files attached" }).waitFor();
    await page.getByRole("button", { name: /3 Attachments/ }).click();
    const rows = page.locator(".attachments-table tbody tr");
    assert.deepEqual(await rows.locator(".attachment-name").allTextContents(), ["notes.txt", "table.csv", "report.docx"]);

    await rows.nth(0).getByText("Preview").click();
    const dialog = page.getByRole("dialog", { name: "Attachment Preview" });
    await dialog.locator(".preview-text").getByText("Zürich, naïve").waitFor();
    await screenshot(page, "09-attachment-preview");
    const saved = path.join(dirs.base, "saved-notes.txt");
    await scriptDialogs(page, [saved]);
    await dialog.getByRole("button", { name: "Download File" }).click();
    await dialog.getByRole("button", { name: "Download File" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".preview-download.is-waiting"));
    assert.deepEqual(readFileSync(saved), readFileSync(fixtures.attachment("notes.txt")));
    await dialog.getByRole("button", { name: "Close preview" }).click();

    await rows.nth(2).getByText("Preview").click();
    await dialog.getByText("Preview not available").waitFor();
    assert.match(await dialog.textContent(), /This file type \(octet-stream\) cannot be previewed in this app\./);
    const savedDocx = path.join(dirs.base, "saved.docx");
    await scriptDialogs(page, [savedDocx]);
    await dialog.getByRole("button", { name: "Download File" }).click();
    await page.waitForFunction(() => !document.querySelector(".preview-download.is-waiting"));
    assert.deepEqual(readFileSync(savedDocx), readFileSync(fixtures.attachment("report.docx")));
    await dialog.getByRole("button", { name: "Close preview" }).click();
  });

  await t.test("a contact opens as a card", async () => {
    await clickFolder(page, CONTACTS, "Contacts");
    await page.locator(".message-row").first().waitFor();
    await page.locator(".message-row").first().click();
    await page.locator(".contact-card").waitFor();
    await screenshot(page, "10-contact-card");
    await page.getByRole("tab", { name: "Plain" }).click();
    assert.match(await page.locator(".text-summary").textContent(), /^Subject: .*\nType: IPM\.Contact/);
    await page.getByRole("tab", { name: "HTML" }).click();
  });

  await t.test("marking read persists across a restart", async () => {
    await clickFolder(page, fixtures.hostile, "Inbox");
    await page.locator(".message-row").first().waitFor();
    await openRow(page, "Plain hello");
    const readStates = (p) => p.evaluate(() => Object.fromEntries(window.__QX_MAIN__.state.pageRows.map((r) => [r.subject, r.is_read])));
    const toggle = async (from, to) => {
      assert.equal(await page.locator(".read-toggle").textContent(), from);
      await page.locator(".read-toggle").click();
      await page.locator(".read-toggle", { hasText: to }).waitFor();
      await page.waitForFunction(() => !window.__QX_MAIN__.state.readToggleRunning);
    };
    // An archive that comes back from recovery with the message already
    // read is first marked unread, so that marking read is what is seen.
    if ((await page.locator(".read-toggle").textContent()) === "Mark Unread") await toggle("Mark Unread", "Mark Read");
    const before = await readStates(page);
    assert.equal(before["Plain hello"], false);
    await toggle("Mark Read", "Mark Unread");
    const row = page.locator(".message-row", { has: page.locator(".message-subject", { hasText: "Plain hello" }) });
    assert.equal(await row.locator(".unread-dot").count(), 0);

    const again = await realServer(dirs);
    try {
      const fresh = await openMain(browser, again);
      await importFiles(fresh, [fixtures.hostile]);
      await clickFolder(fresh, fixtures.hostile, "Inbox");
      await fresh.locator(".message-row").first().waitFor();
      // A fresh page (no read copy of its own) sees what the engine kept.
      assert.deepEqual(await readStates(fresh), { ...before, "Plain hello": true });
      await fresh.context().close();
    } finally {
      await again.stop();
    }
  });
});

test("a 100,000-message folder", { skip: browsingGap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const server = await realServer(dirs);
  t.after(() => server.stop());
  const page = await openMain(browser, server);
  // A picture of the recovery's progress in the status toast, when the run
  // is slow enough to be caught in it (it is not a check): taken at the
  // first progress, or not at all when the import ends first.
  await importFiles(page, [fixtures.big], "fast", async () => {
    if (noRecovery) return;
    const progress = await page.waitForFunction(() => {
      const s = window.__QX_MAIN__.state;
      if (/^\[Fast Scan\] \d+% - /.test(s.statusText ?? "")) return "progress";
      return !s.loading ? "ended" : false;
    }, null, { polling: 10 });
    if ((await progress.jsonValue()) === "progress") await screenshot(page, "11a-recovery-progress");
  });

  // Timings are taken three times and the best counts, so that a machine
  // busy with other work does not decide the result; all are printed.
  await t.test("the first page is shown under a second after the click", async () => {
    const times = [];
    for (let i = 0; i < 3; i++) {
      times.push(await page.evaluate(() => new Promise((resolve) => {
        const start = performance.now();
        const seen = new MutationObserver(() => {
          if (document.querySelector(".message-row")) {
            seen.disconnect();
            resolve(performance.now() - start);
          }
        });
        seen.observe(document.body, { subtree: true, childList: true });
        [...document.querySelectorAll(".folder-row")].find((r) => r.textContent.includes("Big Folder")).click();
      })));
      await page.waitForFunction(() => !window.__QX_MAIN__.state.loading);
    }
    console.log(`first page of the 100,000-message folder shown after ${times.map((t) => t.toFixed(0)).join(", ")} ms`);
    assert.ok(Math.min(...times) < 1000, `first page after ${times} ms`);
    assert.equal(await page.locator(".list-count").textContent(), "100,000 items");
    assert.match(await page.locator(".pager").textContent(), /\/ 200/);
    await screenshot(page, "11-big-folder");
  });

  // The longest main-thread task while the list is scrolled frame by frame.
  const longestTaskWhileScrolling = (stepPx) =>
    page.evaluate((step) => new Promise((resolve) => {
      const tasks = [];
      const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
      observer.observe({ type: "longtask" });
      const list = document.querySelector(".message-scroll");
      list.scrollTop = 0;
      let frames = 0;
      const tick = () => {
        list.scrollTop = frames < 60 ? list.scrollTop + step : list.scrollTop - step;
        if (++frames < 120) requestAnimationFrame(tick);
        // A frame later, in a task of its own, the last frame's long task
        // has ended and its entry waits in the observer.
        else requestAnimationFrame(() => setTimeout(() => {
          tasks.push(...observer.takeRecords().map((e) => e.duration));
          observer.disconnect();
          resolve(Math.max(0, ...tasks));
        }, 0));
      };
      requestAnimationFrame(tick);
    }), stepPx);

  const bestOfThree = async (measure) => {
    const runs = [];
    for (let i = 0; i < 3 && (runs.length === 0 || Math.min(...runs) > 100); i++) runs.push(await measure());
    return runs;
  };

  await t.test("no main-thread task over 100 ms while scrolling", async () => {
    const runs = await bestOfThree(() => longestTaskWhileScrolling(420));
    console.log(`longest task while scrolling the page: ${runs.map((t) => t.toFixed(0)).join(", ")} ms`);
    assert.ok(Math.min(...runs) <= 100, `longest tasks ${runs} ms`);
  });

  await t.test("paging to the last page", async () => {
    await page.getByTitle("Last Page").click();
    await page.waitForFunction(() => !window.__QX_MAIN__.state.loading && window.__QX_MAIN__.state.pageRows.length > 0);
    const s = await mainState(page);
    assert.equal(s.pageIndex, 199);
    assert.equal(s.pageRows, 500);
    assert.equal(await page.locator(".pager-input").inputValue(), "200");
    // Newest first: the folder's last message heads the page.
    assert.equal((await visibleSubjects(page))[0], "Message 100000");
    await screenshot(page, "12-last-page");
  });

  await t.test("100,000 rows in the list itself scroll without long tasks", async () => {
    await page.evaluate(() => {
      const win = window.__QX_MAIN__;
      const base = win.state.pageRows[0];
      const rows = Array.from({ length: 100_000 }, (_, i) => ({ ...base, id: `synthetic-${i}`, subject: `Row ${i}`, dateTimestamp: i }));
      win.set({ pageRows: rows });
    });
    await page.locator(".message-subject", { hasText: "Row 99999" }).waitFor();
    // A long fling: 800 rows a frame, across the whole list and back.
    const runs = await bestOfThree(() => longestTaskWhileScrolling(49 * 800));
    console.log(`longest task while scrolling 100,000 rows: ${runs.map((t) => t.toFixed(0)).join(", ")} ms`);
    assert.ok(Math.min(...runs) <= 100, `longest tasks ${runs} ms`);
    assert.ok((await page.locator(".message-row").count()) < 40);
  });
});

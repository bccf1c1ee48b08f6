// The Migrate dialog on the real engine: its forms and pickers, a typed
// sign-in, and a migration into a Thunderbird profile that is paused,
// resumed, started again once complete (writing nothing), found unfinished
// by the next start and started fresh. python3's
// mailbox module counts what reached the profile.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, startServer, TEST_LIMIT_MS } from "./harness.mjs";
import { callsAnswered, engineGap, importFiles, makeFixtures, mboxCount, openMain, pauseHeldRun, requestSent, screenshot, userDirs } from "./app_helpers.mjs";

const ITEMS = 30_000;
const dirs = userDirs();
const appdata = path.join(dirs.base, "roaming");
const profile = path.join(appdata, "Thunderbird", "Profiles", "e2e.default");
const gap = await engineGap({ Command: "export-thunderbird", PstPath: "/nonexistent.pst", AuthPassword: profile });
let browser;
let server;
let page;
let fixtures;
before(async () => {
  if (gap) return;
  mkdirSync(profile, { recursive: true });
  writeFileSync(path.join(appdata, "Thunderbird", "profiles.ini"), "[Profile0]\nName=e2e\nIsRelative=1\nPath=Profiles/e2e.default\nDefault=1\n");
  fixtures = await makeFixtures(dirs.fixtures, ITEMS);
  browser = await launchBrowser();
  server = await startServer([], {
    fixtureCommands: false,
    env: { LOCALAPPDATA: dirs.appData, TMPDIR: dirs.tmp, APPDATA: appdata, QX_PST_SEARCH_INDEX_DIR: path.join(dirs.base, "index") },
  });
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(dirs.base, { recursive: true, force: true });
});

const profileCount = () => mboxCount(profile);

const migrateState = () =>
  page.evaluate(() => {
    const s = window.__QX_DIALOGS__.migrateStore;
    return { ...s.run, status: s.lines.status, percent: s.lines.percent, log: s.lines.log.lines(), fields: s.fields };
  });
const runs = () => page.sentRequests.filter((r) => r.Command === "export-thunderbird");
const finished = () =>
  page.waitForFunction(() => {
    const s = window.__QX_DIALOGS__.migrateStore;
    return !s.run.running && s.run.outcome !== "";
  }, null, { timeout: 300_000 });

// The paused run stops after 1% of the messages.
const HELD_AT = ITEMS / 100;
const pauseMigration = (start) => pauseHeldRun(page, server, { store: "migrateStore", dialog: "migrate-dialog", items: HELD_AT }, start);

test("the Migrate dialog and a Thunderbird migration through it", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  await importFiles(page, [fixtures.big]);
  await page.getByRole("button", { name: "Migrate", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Migrate to Email Client" });

  await t.test("forms, pickers and the typed sign-in", async () => {
    await dialog.getByRole("button", { name: "Sign in with Microsoft" }).waitFor();
    assert.ok(await dialog.getByRole("button", { name: "Authenticate" }).isDisabled());
    await screenshot(page, "40-migrate-office365");
    await dialog.getByRole("button", { name: "Target Client" }).click();
    await screenshot(page, "41-migrate-targets");
    await dialog.getByRole("option", { name: "IMAP Server" }).click();
    await dialog.getByRole("button", { name: "Select Server" }).click();
    // The picker puts the caret in its search box once it has opened.
    await page.waitForFunction(() => document.activeElement?.classList.contains("preset-search"));
    await page.keyboard.type("germany");
    // The table follows the typing at the page's next render.
    await dialog.locator(".preset-table tbody tr").nth(4).waitFor({ state: "detached" });
    assert.equal(await dialog.locator(".preset-table tbody tr").count(), 4);
    await screenshot(page, "42-migrate-imap-presets");
    await page.keyboard.type("zzz");
    await dialog.getByText('No servers found matching "germanyzzz"').waitFor();
    await dialog.locator(".dialog-title").click();  // a press outside closes the picker
    assert.equal(await dialog.locator(".preset-table").count(), 0);
    await dialog.getByRole("textbox", { name: /^IMAP Server/ }).fill("imap.gmx.net");
    await dialog.getByRole("textbox", { name: "Email Address" }).fill("u@gmx.net");
    await dialog.getByRole("combobox", { name: "Security" }).selectOption("STARTTLS");
    assert.equal(await dialog.getByRole("textbox", { name: "Port" }).inputValue(), "143");
    await screenshot(page, "43-migrate-imap-form");

    await dialog.getByRole("button", { name: "Target Client" }).click();
    await dialog.getByRole("option", { name: "Thunderbird" }).click();
    const select = dialog.getByRole("combobox", { name: "Select Profile" });
    await select.waitFor();
    assert.equal(await select.inputValue(), profile);
    await dialog.getByRole("button", { name: "Authenticate" }).click();
    await dialog.getByText("Authenticating...").waitFor();
    await screenshot(page, "44-migrate-authenticating");
    await dialog.getByText(`Authenticated as ${profile}`).waitFor();
    await screenshot(page, "45-migrate-signed-in");
    const stored = await page.evaluate(() => Object.fromEntries(Object.entries(localStorage).filter(([k]) => k.startsWith("auth_thunderbird_"))));
    assert.deepEqual(stored, { auth_thunderbird_email: "", auth_thunderbird_authType: "manual", auth_thunderbird_isAuthenticated: "true" });
  });

  await t.test("pause and resume deliver every message once", async () => {
    await pauseMigration(() => dialog.getByRole("button", { name: "Start Migration" }).click());
    await dialog.getByRole("button", { name: "Resume" }).waitFor();
    await callsAnswered(page);  // the paused run's reply is in: it has ended
    const atPause = await migrateState();
    assert.equal(atPause.status, "Migration Paused.");
    // The pause stopped the run part-way.
    const written = await profileCount();
    assert.ok(written >= HELD_AT && written < ITEMS, `${written} messages in the profile after the pause`);
    await screenshot(page, "46-migrate-paused");
    await dialog.getByRole("button", { name: "Resume" }).click();
    await finished();
    const done = await migrateState();
    assert.equal(done.outcome, "Migration Completed Successfully", JSON.stringify(done.log.slice(-5)));
    for (const line of atPause.log) assert.ok(done.log.includes(line), `lost line ${line}`);
    assert.deepEqual(runs().map((r) => JSON.parse(r.Query).incrementalBackup), [true, true]);
    assert.equal(runs()[0].AuthPassword, profile);
    assert.equal(runs()[0].FolderName, "Migrated_PST");
    assert.equal(await profileCount(), ITEMS);
    await screenshot(page, "47-migrate-done");
  });

  await t.test("a start after a complete run writes nothing again", async () => {
    const since = page.sentRequests.length;
    await dialog.getByRole("button", { name: "Start Migration" }).click();
    await requestSent(page, "export-thunderbird", since);
    await finished();
    assert.equal((await migrateState()).outcome, "Migration Completed Successfully");
    assert.equal(await dialog.getByText("Incomplete migration detected!").count(), 0);
    assert.equal(await profileCount(), ITEMS);
  });

  await t.test("an unfinished run is found by the next start; Start Fresh runs without the checkpoint", async () => {
    // From an empty profile (and so without the complete run's log, which
    // lives in it), so that the run has work to hold.
    rmSync(profile, { recursive: true, force: true });
    mkdirSync(profile, { recursive: true });
    await pauseMigration(() => dialog.getByRole("button", { name: "Start Migration" }).click());
    await dialog.getByRole("button", { name: "Stop" }).click();
    await dialog.getByRole("button", { name: "Start Migration" }).click();
    await dialog.getByText("Incomplete migration detected!").waitFor();
    const sent = runs().length;
    await screenshot(page, "48-migrate-incomplete");
    assert.equal(runs().length, sent);
    await dialog.getByRole("button", { name: "Start Fresh" }).click();
    await finished();
    assert.equal(JSON.parse(runs().at(-1).Query).incrementalBackup, false);
    assert.equal((await migrateState()).outcome, "Migration Completed Successfully");
  });
});

// A migration to a private dovecot through the Migrate dialog: typed IMAP
// credentials, progress, Pause, Resume, the checkpoint prompt of the next
// start; doveadm counts what reached the mailbox.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { launchBrowser, startServer, TEST_LIMIT_MS } from "./harness.mjs";
import { callsAnswered, engineGap, importFiles, makeFixtures, openMain, pauseHeldRun, screenshot, userDirs } from "./app_helpers.mjs";

const run = promisify(execFile);
const root = new URL("../..", import.meta.url).pathname;
const fixtureScript = path.join(root, "tests/fixtures/services/dovecot_fixture.py");
const ITEMS = 3_000;
const dirs = userDirs();
const gap =
  (existsSync(fixtureScript) && existsSync("/usr/sbin/dovecot") ? null : "the dovecot fixture or dovecot is missing") ??
  (await engineGap({ Command: "export-imap", PstPath: "/nonexistent.pst", ImapHost: "127.0.0.1", ImapPort: 1 }));
let dovecot;
let info;
let browser;
let server;
let page;
let fixtures;

function startDovecot() {
  const child = spawn("python3", [fixtureScript, "--dir", path.join(dirs.base, "dovecot"), "--pki", path.join(dirs.base, "pki")], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("{"));
      if (line) resolve({ child, info: JSON.parse(line) });
    });
    child.on("exit", (code) => reject(new Error(`dovecot fixture exited with ${code}`)));
  });
}

before(async () => {
  if (gap) return;
  await run("python3", [path.join(root, "tests/fixtures/services/test_pki.py"), path.join(dirs.base, "pki")]);
  ({ child: dovecot, info } = await startDovecot());
  fixtures = await makeFixtures(dirs.fixtures, ITEMS);
  browser = await launchBrowser();
  server = await startServer([], {
    fixtureCommands: false,
    env: { LOCALAPPDATA: dirs.appData, TMPDIR: dirs.tmp, QX_EXTRA_CA_FILE: path.join(dirs.base, "pki", "ca.pem"), QX_PST_SEARCH_INDEX_DIR: path.join(dirs.base, "index") },
  });
  page = await openMain(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  dovecot?.kill("SIGTERM");
  if (dovecot) await new Promise((r) => dovecot.once("exit", r));
  rmSync(dirs.base, { recursive: true, force: true });
});

// Messages per mailbox of bob, by doveadm; with their Message-IDs.
let messageIds = [];
async function mailboxCounts() {
  const { stdout } = await run("doveadm", ["-c", info.config, "fetch", "-u", "bob", "mailbox hdr.message-id", "ALL"], { maxBuffer: 1 << 26 });
  const counts = {};
  messageIds = [];
  let mailbox = "";
  for (const line of stdout.split("\n")) {
    if (line.startsWith("mailbox: ")) {
      mailbox = line.slice(9);
      counts[mailbox] = (counts[mailbox] ?? 0) + 1;
    } else if (line.startsWith("hdr.message-id: ")) {
      messageIds.push(`${mailbox.split("/")[0]} ${line.slice(16).trim()}`);
    }
  }
  return counts;
}

const state = () => page.evaluate(() => ({ ...window.__QX_DIALOGS__.migrateStore.run, log: window.__QX_DIALOGS__.migrateStore.lines.log.lines() }));
const runs = () => page.sentRequests.filter((r) => r.Command === "export-imap");
const finished = () => page.waitForFunction(() => !window.__QX_DIALOGS__.migrateStore.run.running && window.__QX_DIALOGS__.migrateStore.run.outcome !== "", null, { timeout: 300_000 });
// The paused run stops after 1% of the messages.
const HELD_AT = ITEMS / 100;
const pauseMigration = (start) => pauseHeldRun(page, server, { store: "migrateStore", dialog: "migrate-dialog", items: HELD_AT }, start);

test("a migration to dovecot through the page", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  await importFiles(page, [fixtures.big]);
  await page.getByRole("button", { name: "Migrate", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "Migrate to Email Client" });
  await dialog.getByRole("button", { name: "Target Client" }).click();
  await dialog.getByRole("option", { name: "IMAP Server" }).click();
  await dialog.getByRole("textbox", { name: /^IMAP Server/ }).fill("127.0.0.1");
  await dialog.getByRole("textbox", { name: "Port" }).fill(String(info.imaps));
  await dialog.getByRole("textbox", { name: "Email Address" }).fill("bob");
  await dialog.getByRole("textbox", { name: "Password" }).fill(info.users.bob);
  await dialog.getByRole("button", { name: "Authenticate" }).click();
  await dialog.getByText("Authenticated as bob").waitFor();

  await t.test("pause and resume deliver every message exactly once", async () => {
    await pauseMigration(() => dialog.getByRole("button", { name: "Start Migration" }).click());
    await dialog.getByRole("button", { name: "Resume" }).waitFor();
    await callsAnswered(page);  // the paused run's reply is in: it has ended
    // The pause stopped the run part-way.
    const atPause = Object.values(await mailboxCounts()).reduce((a, b) => a + b, 0);
    assert.ok(atPause >= HELD_AT && atPause < ITEMS, `${atPause} messages on the server after the pause`);
    await screenshot(page, "60-imap-paused");
    await dialog.getByRole("button", { name: "Resume" }).click();
    await finished();
    const done = await state();
    assert.equal(done.outcome, "Migration Completed Successfully", JSON.stringify(done.log.slice(-5)));
    const [first, second] = runs();
    assert.equal(first.ImapHost, "127.0.0.1");
    assert.equal(first.ImapPort, info.imaps);
    assert.equal(first.Encryption, "SSL/TLS");
    assert.equal(first.AuthPassword, info.users.bob);
    assert.equal(JSON.parse(second.Query).incrementalBackup, true);
    const counts = await mailboxCounts();
    const total = Object.values(counts).reduce((a, b) => a + b, 0);
    assert.equal(total, ITEMS, JSON.stringify(counts));
    assert.ok(Object.keys(counts).some((m) => m.startsWith("Migrated_PST") && m.endsWith("Big Folder")), JSON.stringify(counts));
    // No Message-ID twice under one destination.
    assert.equal(messageIds.length, ITEMS);
    assert.equal(new Set(messageIds).size, ITEMS);
    await screenshot(page, "61-imap-done");
  });

  await t.test("an interrupted run is found by the next start and resumed without duplicates", async () => {
    await dialog.getByRole("textbox", { name: "Destination Folder Name" }).fill("Second");
    await pauseMigration(() => dialog.getByRole("button", { name: "Start Migration" }).click());
    await dialog.getByRole("button", { name: "Stop" }).click();
    await dialog.getByRole("button", { name: "Start Migration" }).click();
    await dialog.getByText("Incomplete migration detected!").waitFor();
    const check = page.sentRequests.filter((r) => r.Command === "check-migration-checkpoint").at(-1);
    assert.equal(check.ImapHost, "127.0.0.1");
    assert.equal(check.ImapPort, info.imaps);
    await dialog.getByRole("button", { name: "Resume Migration" }).click();
    await finished();
    assert.equal((await state()).outcome, "Migration Completed Successfully");
    const counts = await mailboxCounts();
    const under = (rootName) => Object.entries(counts).filter(([m]) => m === rootName || m.startsWith(`${rootName}/`)).reduce((a, [, n]) => a + n, 0);
    assert.equal(under("Migrated_PST"), ITEMS, JSON.stringify(counts));
    assert.equal(under("Second"), ITEMS, JSON.stringify(counts));
    assert.equal(new Set(messageIds).size, 2 * ITEMS);
  });
});

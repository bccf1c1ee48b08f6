// End-to-end tests of the updater through the page: --serve runs from a
// scratch install folder and asks a scripted HTTPS update service whose test
// CA, release key and address reach it only through the updater's
// environment overrides.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createHash, randomBytes } from "node:crypto";
import path from "node:path";
import { binary, launchBrowser, startServer, TEST_LIMIT_MS } from "./harness.mjs";
import { eventually, openMain, screenshot, userDirs } from "./app_helpers.mjs";

const root = new URL("../..", import.meta.url).pathname;
const services = path.join(root, "tests/fixtures/services");
const dirs = userDirs();
const pki = path.join(dirs.base, "pki");
const fakes = [];
let browser;

// The release key, held by openssl.
const key = path.join(dirs.base, "release.pem");
function publicKeyHex() {
  const der = execFileSync("openssl", ["pkey", "-in", key, "-pubout", "-outform", "DER"]);
  return der.subarray(der.length - 32).toString("hex");
}
function sign(text) {
  const message = path.join(dirs.base, "message.txt");
  writeFileSync(message, text);
  return execFileSync("openssl", ["pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", message]).toString("hex");
}

// The next version: its executable only leaves a mark beside itself.
function makePackage() {
  const next = path.join(dirs.base, "next");
  mkdirSync(next, { recursive: true });
  writeFileSync(path.join(next, "qx-vantrel"), '#!/bin/sh\necho restarted > "${0%/*}/restarted"\n');
  chmodSync(path.join(next, "qx-vantrel"), 0o755);
  writeFileSync(path.join(next, "qx-vantrel.install"), "");
  writeFileSync(path.join(next, "data.bin"), randomBytes(600_000));
  const file = path.join(dirs.base, "next.tar.gz");
  execFileSync("tar", ["-czf", file, "-C", next, "."]);
  return readFileSync(file);
}

function manifest({ version = "2.0.0", force = false, hash }) {
  const m = {
    status: "success",
    product_id: "7",
    product_name: "QX Vantrel",
    version,
    version_name: "",
    release_notes: "Faster Deep Scan\nFewer surprises",
    force_update: force,
    download_url: "",
    updated_at: "2025-03-01",
    installer_sha256: hash,
  };
  const signed = [m.product_id, m.product_name, m.version, m.version_name, m.release_notes, String(m.force_update), m.download_url, m.updated_at, m.installer_sha256].join("|");
  return { ...m, signature: sign(signed) };
}

// The scripted HTTPS fake: its base URL, the next answer it holds (a slow
// body's "hold_after": the download is then part-way on every machine) and
// the release of what it holds.
async function startFake(script) {
  const dir = path.join(dirs.base, `fake${fakes.length}`);
  mkdirSync(dir);
  writeFileSync(path.join(dir, "script.json"), JSON.stringify(script));
  const child = spawn("python3", [path.join(services, "http_fake.py"), "--script", path.join(dir, "script.json"), "--log", path.join(dir, "log.jsonl"), "--tls-dir", pki], { stdio: ["ignore", "pipe", "ignore"] });
  fakes.push(child);
  let out = "";
  let holds = 0;
  const waiting = [];
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const port = await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/PORT (\d+)/);
      if (m) resolve(Number(m[1]));
      holds = (out.match(/^HELD /gm) ?? []).length;
      for (const w of waiting.filter((w) => w.count <= holds)) w.resolve();
    });
    exited.then((code) => reject(new Error(`http_fake.py exited with ${code}`)));
  });
  return {
    base: `https://127.0.0.1:${port}`,
    // Resolves once the fake has held its nth answer (1 for the first).
    held(count = 1) {
      if (count <= holds) return Promise.resolve();
      return Promise.race([
        new Promise((resolve) => waiting.push({ count, resolve })),
        exited.then((code) => Promise.reject(new Error(`http_fake.py exited with ${code} before holding an answer`))),
      ]);
    },
    release: () => child.kill("SIGUSR1"),
  };
}

// A copy of the application in an install folder of its own.
function installCopy(name) {
  const folder = path.join(dirs.base, name);
  mkdirSync(folder, { recursive: true });
  copyFileSync(binary, path.join(folder, "qx-vantrel"));
  chmodSync(path.join(folder, "qx-vantrel"), 0o755);
  writeFileSync(path.join(folder, "qx-vantrel.install"), "");
  return folder;
}

async function serveFrom(folder, base) {
  return startServer([], {
    fixtureCommands: false,
    executable: path.join(folder, "qx-vantrel"),
    env: {
      LOCALAPPDATA: dirs.appData,
      TMPDIR: dirs.tmp,
      XDG_CACHE_HOME: path.join(folder, "..", `${path.basename(folder)}-cache`),
      QX_UPDATE_ORIGIN: base,
      QX_UPDATE_PRODUCT_ID: "7",
      QX_UPDATE_DEFAULT_URL: `${base}/pkg`,
      QX_UPDATE_PUBLIC_KEY: publicKeyHex(),
      QX_UPDATE_CA_FILE: path.join(pki, "ca.pem"),
    },
  });
}

const updates = (page) => page.evaluate(() => window.__QX_MAIN__.updates.state);
// Waits until the updater's state in the page passes `predicate`.
const until = (page, predicate) => page.waitForFunction(predicate, null, { timeout: 60_000 });

let pkg;
before(async () => {
  execFileSync("openssl", ["genpkey", "-algorithm", "ed25519", "-out", key]);
  execFileSync("python3", [path.join(services, "test_pki.py"), pki]);
  pkg = makePackage();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const f of fakes) f.kill("SIGTERM");
  rmSync(dirs.base, { recursive: true, force: true });
});

test("a normal update waits for the import, then installs and restarts", { timeout: TEST_LIMIT_MS }, async () => {
  const hash = createHash("sha256").update(pkg).digest("hex");
  // The package's first 100 kB, then the rest once the test has seen the
  // download running.
  const fake = await startFake({
    routes: [
      { method: "GET", path: "/app/version?product_id=7", responses: [{ json: manifest({ hash }) }] },
      { method: "HEAD", path: "/pkg", responses: [{ headers: { Connection: "close" } }] },
      { method: "GET", path: "/pkg", responses: [{ body_base64: pkg.toString("base64"), slow_body: { chunk: 100_000, interval_ms: 0, hold_after: 100_000 } }] },
    ],
  });
  const folder = installCopy("install-normal");
  const server = await serveFrom(folder, fake.base);
  const page = await openMain(browser, server);
  try {
    // An import runs while the download ends.
    await page.evaluate(() => window.__QX_MAIN__.set({ loading: true }));
    await fake.held();
    await until(page, () => window.__QX_MAIN__.updates.state.downloading);
    fake.release();
    await until(page, () => window.__QX_MAIN__.updates.state.downloadedPath !== null);
    // Nothing can be awaited for a dialog that must not open: the page is
    // given a moment in which a wrong one would show.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.getByRole("dialog", { name: "Software Update Available" }).count(), 0);
    assert.equal((await updates(page)).promptPending, true);
    await page.evaluate(() => window.__QX_MAIN__.set({ loading: false }));
    const dialog = page.getByRole("dialog", { name: "Software Update Available" });
    await dialog.waitFor();
    assert.ok(await dialog.getByText("Current: v0.1.0 → New: v2.0.0").isVisible());
    assert.ok(await dialog.getByText("Faster Deep Scan").isVisible());
    await screenshot(page, "update-normal-ready");
    await dialog.getByRole("button", { name: "Later" }).click();

    await page.getByRole("button", { name: "Info" }).click();
    const about = page.getByRole("dialog", { name: "About" });
    await about.getByText("Version 0.1.0").waitFor();
    await screenshot(page, "about-install-ready");
    await about.getByRole("button", { name: "Install v2.0.0" }).click();
    await dialog.waitFor();

    await dialog.getByRole("button", { name: "Install & Restart" }).click();
    // The application ends, the script swaps the folder and starts the new copy.
    const code = await new Promise((resolve) => server.child.once("exit", resolve));
    assert.equal(code, 0);
    const marker = path.join(folder, "restarted");
    // Polled: the folder it appears in is swapped in by the update script,
    // so a watch set up before would look at the old one.
    await eventually(() => existsSync(marker), "the new copy to start", 60_000);
    assert.ok(existsSync(marker), "the new copy did not start");
    assert.equal(readFileSync(path.join(folder, "data.bin")).length, 600_000);
  } finally {
    await page.context().close();
    await server.stop();
  }
});

test("a forced update stays open, offers Retry after a failure, then installs", { timeout: TEST_LIMIT_MS }, async () => {
  const hash = createHash("sha256").update(pkg).digest("hex");
  const fake = await startFake({
    routes: [
      { method: "GET", path: "/app/version?product_id=7", responses: [{ json: manifest({ force: true, hash }) }] },
      { method: "HEAD", path: "/pkg", responses: [{ status: 404, headers: { Connection: "close" } }] },
      {
        method: "GET",
        path: "/pkg",
        responses: [{ status: 500, body: "busy" }, { body_base64: pkg.toString("base64"), slow_body: { chunk: 100_000, interval_ms: 0, hold_after: 100_000 } }],
      },
    ],
  });
  const folder = installCopy("install-forced");
  const server = await serveFrom(folder, fake.base);
  const page = await openMain(browser, server);
  try {
    const dialog = page.getByRole("dialog", { name: "Required Software Update" });
    await dialog.waitFor();
    await dialog.getByRole("alert").getByText("Download server returned HTTP 500").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Later" }).count(), 0);
    assert.equal(await dialog.getByRole("button", { name: "Close" }).count(), 0);
    await screenshot(page, "update-forced-failed");
    // The backdrop does not close a forced update.
    await page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 1);

    // The retried download holds after its first 100 kB (past the 64 KiB
    // between two progress events) until the test has looked at the dialog.
    await dialog.getByRole("button", { name: "Retry Download" }).click();
    await fake.held();
    await dialog.getByText("Downloading update...").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Downloading..." }).isDisabled(), true);
    await until(page, () => window.__QX_MAIN__.updates.state.progress?.downloaded > 0);
    await dialog.locator(".update-amount").waitFor();
    await screenshot(page, "update-forced-downloading");
    fake.release();
    await dialog.getByRole("button", { name: "Install & Restart" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Install & Restart" }).isEnabled(), true);
    assert.equal((await updates(page)).progress.percent, 100);
  } finally {
    await page.context().close();
    await server.stop();
  }
});

// How long the page's main-thread tasks get while the update dialog shows a
// fast download (a forced update, so the dialog is open from the start).
//
//   QX_BINARY=build/release/src/qx-vantrel node bench/update_dialog_tasks.mjs [MiB]
//
// Prints the number of progress events, the longest task and the tasks
// over 50 ms (PerformanceObserver "longtask").
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { binary, launchBrowser, startServer } from "../ui/e2e/harness.mjs";

const root = new URL("..", import.meta.url).pathname;
const mib = Number(process.argv[2] ?? 256);
const base = mkdtempSync(path.join(tmpdir(), "qx-update-tasks-"));
const www = path.join(base, "www");
mkdirSync(path.join(www, "app"), { recursive: true });

const key = path.join(base, "release.pem");
execFileSync("openssl", ["genpkey", "-algorithm", "ed25519", "-out", key]);
const der = execFileSync("openssl", ["pkey", "-in", key, "-pubout", "-outform", "DER"]);
const publicKey = der.subarray(der.length - 32).toString("hex");

const name = "QX-Vantrel-PST-OST-Recovery-Setup-2.0.0.tar.gz";
const body = randomBytes(mib << 20);
body[0] = 0x1f;
body[1] = 0x8b;
writeFileSync(path.join(www, name), body);
const hash = createHash("sha256").update(body).digest("hex");
const fields = ["7", "QX Vantrel", "2.0.0", "", "", "true", "", "2025-03-01", hash];
writeFileSync(path.join(base, "m.txt"), fields.join("|"));
const signature = execFileSync("openssl", ["pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", path.join(base, "m.txt")]).toString("hex");
writeFileSync(
  path.join(www, "app", "version"),
  JSON.stringify({ status: "success", product_id: "7", product_name: "QX Vantrel", version: "2.0.0", version_name: "", release_notes: "", force_update: true, download_url: "", updated_at: "2025-03-01", installer_sha256: hash, signature }),
);

const pki = path.join(base, "pki");
execFileSync("python3", [path.join(root, "tests/fixtures/services/test_pki.py"), pki]);
const files = spawn("python3", [path.join(root, "bench/update_file_server.py"), www, path.join(pki, "server.pem"), path.join(pki, "server.key")], { stdio: ["ignore", "pipe", "ignore"] });
// Whatever happens below, the file server does not outlive the run.
process.on("exit", () => files.kill("SIGTERM"));
const port = await new Promise((resolve, reject) => {
  let out = "";
  files.stdout.on("data", (d) => {
    out += d;
    const m = out.match(/PORT (\d+)\n/);
    if (m) resolve(Number(m[1]));
  });
  files.on("exit", (code) => reject(new Error(`update_file_server.py exited with ${code}: ${out}`)));
});
const origin = `https://127.0.0.1:${port}`;

const install = path.join(base, "install");
mkdirSync(install);
copyFileSync(binary, path.join(install, "qx-vantrel"));
chmodSync(path.join(install, "qx-vantrel"), 0o755);
writeFileSync(path.join(install, "qx-vantrel.install"), "");
mkdirSync(path.join(base, "appdata"));
const server = await startServer([], {
  fixtureCommands: false,
  executable: path.join(install, "qx-vantrel"),
  env: {
    LOCALAPPDATA: path.join(base, "appdata"),
    XDG_CACHE_HOME: path.join(base, "cache"),
    QX_UPDATE_ORIGIN: origin,
    QX_UPDATE_PRODUCT_ID: "7",
    QX_UPDATE_DEFAULT_URL: `${origin}/${name}`,
    QX_UPDATE_PUBLIC_KEY: publicKey,
    QX_UPDATE_CA_FILE: path.join(pki, "ca.pem"),
  },
});
process.on("exit", () => server.child.kill("SIGTERM"));
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__tasks = [];
    window.__events = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__tasks.push([e.startTime, e.duration]);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(`${server.origin}/index.html?token=${server.token}`);
  await page.waitForFunction(() => window.__QX_MAIN__);
  await page.evaluate(() => window.__QX_SHELL__.listen("update-progress", () => window.__events++));
  await page.getByRole("dialog", { name: "Required Software Update" }).waitFor({ timeout: 60_000 });
  const opened = await page.evaluate(() => performance.now());
  const started = Date.now();
  await page.getByRole("button", { name: "Install & Restart" }).waitFor({ timeout: 300_000 });
  const seconds = (Date.now() - started) / 1000;
  const { all, events } = await page.evaluate(() => ({ all: window.__tasks, events: window.__events }));
  // Tasks of the page's start (before the dialog opened) are not the dialog's.
  const tasks = all.filter(([start]) => start >= opened).map(([, duration]) => duration);
  const before = all.filter(([start]) => start < opened).map(([, duration]) => duration);
  const longest = tasks.length ? Math.max(...tasks) : 0;
  console.log(`download of ${mib} MiB with the dialog open: ${seconds.toFixed(2)} s, ${events} progress events`);
  console.log(`long tasks (over 50 ms) while the dialog is open: ${tasks.length}; longest ${longest.toFixed(0)} ms`);
  console.log(`long tasks before it opened (page start): ${before.map((d) => d.toFixed(0)).join(", ") || "none"}`);
} finally {
  await browser.close();
  await server.stop();
  files.kill("SIGTERM");
  rmSync(base, { recursive: true, force: true });
}

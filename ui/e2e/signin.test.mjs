// The Microsoft browser sign-in of the Migrate dialog against a fake
// identity platform (python3, HTTPS with a test CA trusted only through the
// CA setting), with the secrets in a real gnome-keyring under
// dbus-run-session: the tokens land in the keyring and nowhere in local
// storage, a restart restores the target, a retry after a time-out works,
// and the loopback listener refuses what is not its redirect.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { binary, launchBrowser, TEST_LIMIT_MS } from "./harness.mjs";
import { engineGap, eventually, screenshot, userDirs } from "./app_helpers.mjs";

const run = promisify(execFile);
const root = new URL("../..", import.meta.url).pathname;
const dirs = userDirs();
const home = path.join(dirs.base, "home");
const pki = path.join(dirs.base, "pki");
const fakeLog = path.join(dirs.base, "identity.jsonl");
const haveKeyring = ["/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"].every(existsSync);
const gap =
  (await engineGap({ Command: "list-thunderbird-profiles" })) ??
  (haveKeyring ? null : "gnome-keyring, dbus-run-session or secret-tool is missing");

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startFake() {
  const child = spawn("python3", [path.join(root, "ui/e2e/fake_identity.py"), "--tls-dir", pki, "--log", fakeLog], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/PORT (\d+)/);
      if (m) resolve({ child, base: `https://127.0.0.1:${m[1]}` });
    });
    child.on("exit", (code) => reject(new Error(`fake identity server exited with ${code}`)));
  });
}

// The application under its own session bus, with an unlocked keyring in a
// scratch HOME; the bus address comes back for secret-tool.
function startApp(port, env) {
  const script = `printf e2e-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
echo "BUS $DBUS_SESSION_BUS_ADDRESS"
exec "$0" --serve --port ${port} --scripted-dialogs`;
  const child = spawn("dbus-run-session", ["--", "bash", "-c", script, binary], {
    env: { ...process.env, QX_TEST_FIXTURE_COMMANDS: "", HOME: home, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  child.stderr.on("data", () => {});
  return new Promise((resolve, reject) => {
    let out = "";
    let bus = "";
    child.stdout.on("data", (d) => {
      out += d;
      bus = out.match(/BUS (\S+)/)?.[1] ?? bus;
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (m && bus) {
        const url = new URL(m[1]);
        resolve({
          bus,
          url: `${url.origin}/index.html?token=${url.searchParams.get("token")}`,
          async stop() {
            try {
              process.kill(-child.pid, "SIGTERM");
            } catch {
              return;
            }
            await new Promise((r) => child.once("exit", r));
          },
        });
      }
    });
    child.on("exit", (code) => reject(new Error(`app exited with ${code}: ${out}`)));
  });
}

async function secret(bus, key) {
  try {
    const { stdout } = await run("secret-tool", ["lookup", "key", key], { env: { ...process.env, HOME: home, DBUS_SESSION_BUS_ADDRESS: bus } });
    return stdout;
  } catch {
    return null;  // nothing stored
  }
}

// The user's browser: follows the authorization address to the loopback redirect.
function get(url, ca) {
  const lib = url.startsWith("https:") ? https : http;
  return new Promise((resolve, reject) => {
    lib.get(url, { ca }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve({ status: res.statusCode, location: res.headers.location, body }));
    }).on("error", reject);
  });
}

async function curlStatus(args) {
  const { stdout } = await run("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", ...args]).catch((e) => ({ stdout: e.stdout }));
  return stdout;
}

let fake;
let app;
let browser;
let context;
let page;
let appPort;
let oauthPort;
let env;
before(async () => {
  if (gap) return;
  mkdirSync(home, { recursive: true });
  await run("python3", [path.join(root, "tests/fixtures/services/test_pki.py"), pki]);
  fake = await startFake();
  appPort = await freePort();
  oauthPort = await freePort();
  env = {
    LOCALAPPDATA: dirs.appData,
    TMPDIR: dirs.tmp,
    QX_IDENTITY_BASE_URL: fake.base,
    QX_GRAPH_BASE_URL: `${fake.base}/v1.0`,
    QX_EXTRA_CA_FILE: path.join(pki, "ca.pem"),
    QX_OAUTH_PORT: String(oauthPort),
    QX_OAUTH_FONT_URL: "",
  };
  app = await startApp(appPort, env);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(60_000);
  page = await context.newPage();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  fake?.child.kill("SIGTERM");
  rmSync(dirs.base, { recursive: true, force: true });
});

async function openMigrate() {
  await page.goto(app.url);
  await page.waitForFunction(() => window.__QX_DIALOGS__?.migrateStore?.settings?.identityEndpoint);
  // Record what the page asks the shell to open in the browser.
  await page.evaluate(() => {
    window.__opened = [];
    const shell = window.__QX_DIALOGS__.migrateStore.shell;
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (cmd, args) => {
      if (cmd === "plugin:shell|open") window.__opened.push(args.path);
      return invoke(cmd, args);
    };
  });
  await page.evaluate(() => window.__QX_MAIN__.openDialog("migrate"));
  return page.getByRole("dialog", { name: "Migrate to Email Client" });
}

async function openedUrl(count) {
  await page.waitForFunction((n) => window.__opened.length >= n, count);
  return page.evaluate((n) => window.__opened[n - 1], count);
}

const fakeEntries = () => readFileSync(fakeLog, "utf-8").trim().split("\n").map((l) => JSON.parse(l));
const portFree = async (port) => !(await run("ss", ["-ltnH", `sport = :${port}`])).stdout.trim();

test("Microsoft sign-in through the loopback listener, with the tokens in the keyring", { skip: gap ?? false, timeout: TEST_LIMIT_MS }, async (t) => {
  const dialog = await openMigrate();
  const ca = readFileSync(path.join(pki, "ca.pem"));

  await t.test("a sign-in that times out frees the port, and the retry succeeds", async () => {
    await page.evaluate(() => (window.__QX_DIALOGS__.migrateStore.oauthTimeoutMs = 2000));
    await dialog.getByRole("button", { name: "Sign in with Microsoft" }).click();
    await dialog.getByText("Waiting for browser...").waitFor();
    await screenshot(page, "50-signin-waiting");
    await openedUrl(1);
    await dialog.getByText("OAuth timeout: browser login took too long. Please try again.").waitFor();
    await screenshot(page, "51-signin-timeout");
    await page.waitForFunction(() => window.__QX_DIALOGS__.migrateStore.browserSignIn === null);
    await eventually(() => portFree(oauthPort), "the listener to free its port after the time-out");

    await page.evaluate(() => (window.__QX_DIALOGS__.migrateStore.oauthTimeoutMs = 60_000));
    await dialog.getByRole("button", { name: "Sign in with Microsoft" }).click();
    const url = await openedUrl(2);
    const state = new URL(url).searchParams.get("state");
    // Browsers and strangers that are not the redirect get 400; the wait goes on.
    await eventually(async () => !(await portFree(oauthPort)), "the listener of the second sign-in");
    const base = `http://127.0.0.1:${oauthPort}`;
    assert.equal(await curlStatus([`${base}/favicon.ico`]), "400");
    assert.equal(await curlStatus([`${base}/?code=x&state=wrong`]), "400");
    assert.equal(await curlStatus(["-X", "POST", `${base}/?code=x&state=${state}`]), "400");
    assert.equal(await curlStatus([`${base}/?error=access_denied&state=${state}`]), "400");
    assert.equal(await curlStatus([`${base}/?code=${"a".repeat(10_000)}&state=${state}`]), "400");

    const authorize = await get(url, ca);
    assert.equal(authorize.status, 302);
    const landing = await get(authorize.location, ca);
    assert.equal(landing.status, 200);
    assert.match(landing.body, /<title>Authentication Successful<\/title>/);
    await dialog.getByText("Authenticated as adele@contoso.test").waitFor();
    await screenshot(page, "52-signin-done");
  });

  await t.test("the exchange carried the state, the verifier and the code's bytes", async () => {
    const entries = fakeEntries();
    const auth = entries.filter((e) => e.path === "/common/oauth2/v2.0/authorize").at(-1);
    const token = entries.filter((e) => e.path === "/common/oauth2/v2.0/token").at(-1);
    assert.equal(auth.query.code_challenge_method[0], "S256");
    assert.equal(auth.query.redirect_uri[0], `http://127.0.0.1:${oauthPort}`);
    assert.equal(auth.query.scope[0], "user.read mail.readwrite offline_access");
    assert.match(token.form.code[0], /^M\.C5_BAY\.2\+xy\/Z=/);
    assert.match(token.raw, /&code=M\.C5_BAY\.2%2Bxy%2FZ%3D/);
    assert.equal(token.form.redirect_uri[0], `http://127.0.0.1:${oauthPort}`);
    assert.equal(token.type, "application/x-www-form-urlencoded");
    const me = entries.filter((e) => e.path === "/v1.0/me").at(-1);
    assert.match(me.auth, /^Bearer AT-/);
  });

  await t.test("the tokens are in the keyring only, and a restart restores the target", async () => {
    const access = await secret(app.bus, "auth_office365_oauthToken");
    const refresh = await secret(app.bus, "auth_office365_refreshToken");
    assert.match(access ?? "", /^AT-/);
    assert.match(refresh ?? "", /^RT-/);
    const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    assert.ok(!stored.includes(access) && !stored.includes(refresh), "a token in local storage");
    assert.match(stored, /auth_office365_isAuthenticated","true/);

    await app.stop();
    app = await startApp(appPort, env);
    const again = await openMigrate();
    await again.getByText("Authenticated as adele@contoso.test").waitFor();
    // The label comes from the page's storage at once, the token from the
    // keyring a moment later.
    await page.waitForFunction(() => window.__QX_DIALOGS__.migrateStore.fields.oauthToken !== "");
    const fields = await page.evaluate(() => window.__QX_DIALOGS__.migrateStore.fields);
    assert.equal(fields.oauthToken, access);
    assert.equal(fields.authType, "direct");
    await screenshot(page, "53-signin-restored");

    await again.getByRole("button", { name: "Sign Out" }).click();
    await again.getByRole("button", { name: "Sign in with Microsoft" }).waitFor();
    await page.waitForFunction(() => !Object.keys(localStorage).some((k) => k.startsWith("auth_office365_")));
    await eventually(async () => (await secret(app.bus, "auth_office365_oauthToken")) === null, "the sign-out to clear the keyring");
    assert.equal(await secret(app.bus, "auth_office365_refreshToken"), null);
    // The form keeps the tenant and the built-in client id until the target changes.
    assert.equal(await again.getByRole("textbox", { name: "Tenant ID" }).inputValue(), "common");
  });
});

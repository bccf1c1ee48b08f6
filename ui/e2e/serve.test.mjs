// End-to-end tests of --serve in headless Chromium: the splash hand-over, the
// command channel, engine-log ordering, cancellation and the access checks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { launchBrowser, startServer, TEST_LIMIT_MS } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the splash page hands over to main 3.8 s after loading", { timeout: TEST_LIMIT_MS }, async () => {
  // The 7 s fallback waits longer here, so that however slowly a busy
  // machine opens the page, the hand-over is the page's own request.
  const server = await startServer([], { env: { QX_TEST_FALLBACK_MS: "60000" } });
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    assert.match(page.url(), /\/splash\.html$/);
    assert.equal(await page.title(), "Starting...");
    const loaded = Date.now();
    await page.waitForURL(/\/index\.html$/, { timeout: 50000 });
    const elapsed = Date.now() - loaded;
    assert.ok(elapsed >= 3700, `handed over after ${elapsed} ms`);
    assert.equal(await page.title(), "QX Vantrel PST/OST Recovery Tool");
    await page.locator(".titlebar-title").waitFor();
    // A new visit now goes to the main page directly, once the page's
    // request closing the splash window (sent as it hands over) is in.
    const again = await browser.newPage();
    for (let tries = 0; tries < 50; ++tries) {
      await again.goto(server.url);
      if (/\/index\.html$/.test(again.url())) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(again.url(), /\/index\.html$/);
  } finally {
    assert.equal(await server.stop(), 0);
  }
});

test("the command channel", { timeout: TEST_LIMIT_MS }, async (t) => {
  const server = await startServer();
  const page = await browser.newPage();
  await page.goto(`${server.origin}/index.html?token=${server.token}`);
  await page.waitForFunction(() => window.__QX_SHELL__ !== undefined);
  t.after(() => server.stop());

  await t.test("an invoke round trip, with engine-log lines in order before the reply", async () => {
    const seen = await page.evaluate(async () => {
      const events = [];
      const off = window.__QX_SHELL__.listen("engine-log", (line) => events.push(["log", line]));
      const reply = await window.__QX_SHELL__.invoke("execute_command", {
        request: { Command: "list-folders-streaming", pstPath: "x.pst", id: "req-1" },
      });
      events.push(["reply", reply]);
      off();
      return events;
    });
    assert.deepEqual(seen, [
      ["log", "STATUS: Opening x.pst"],
      ["log", "PROGRESS:50|1|2"],
      ["log", 'PROGRESS_JSON:{"folders":[{"name":"root","parent_id":"ROOT"}],"pstPath":"x.pst","type":"folders_batch"}'],
      ["log", 'PROGRESS_JSON:{"folders":[{"name":"Inbox","parent_id":"r"}],"pstPath":"x.pst","type":"folders_batch"}'],
      ["log", "PROGRESS:100|2|2"],
      ["reply", { id: "req-1", pstPath: "x.pst", success: true }],
    ]);
    // The main page's status toast follows the engine's STATUS lines.
    assert.equal(await page.locator(".status-toast .status-text").textContent(), "Opening x.pst");
  });

  await t.test("cancel_command answers exactly its object and ends a running job", async () => {
    const result = await page.evaluate(async () => {
      const shell = window.__QX_SHELL__;
      const running = shell.invoke("execute_command", { request: { Command: "search-messages", Query: "wait" } });
      await new Promise((resolve) => {
        const off = shell.listen("engine-log", (line) => {
          if (line === "STATUS: Searching") {
            off();
            resolve();
          }
        });
      });
      const cancelled = await shell.invoke("cancel_command");
      return { cancelled: JSON.stringify(cancelled), search: await running };
    });
    assert.equal(result.cancelled, '{"message":"Engine operation cancelled.","success":true}');
    assert.deepEqual(result.search, []);
  });

  await t.test("unknown engine commands and shell refusals", async () => {
    const result = await page.evaluate(async () => {
      const shell = window.__QX_SHELL__;
      const unknown = await shell.invoke("execute_command", { request: { Command: " frobnicate " } });
      const refused = await shell.invoke("execute_command", { request: { Take: -1 } }).catch((e) => e.message);
      const missing = await shell.invoke("execute_command", {}).catch((e) => e.message);
      const notTable = await shell.invoke("Execute_Command", {}).catch((e) => e.message);
      return { unknown, refused, missing, notTable };
    });
    assert.deepEqual(result.unknown, { error: "Unknown command: frobnicate" });
    assert.match(result.refused, /^invalid args `request` for command `execute_command`: invalid value: integer `-1`/);
    assert.equal(result.missing, "command execute_command missing required key request");
    assert.equal(result.notTable, "command Execute_Command not found");
  });

  await t.test("dialogs answer what the test scripted", async () => {
    const result = await page.evaluate(async () => {
      const shell = window.__QX_SHELL__;
      await shell.invoke("plugin:dialog|script", { answers: [["/data/a.pst", "/data/b.ost"], "/out/report.txt"] });
      const open = await shell.invoke("plugin:dialog|open", { multiple: true });
      const save = await shell.invoke("plugin:dialog|save", {});
      const none = await shell.invoke("plugin:dialog|open", {});
      const file = await shell.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }).catch((e) => e.message);
      const unscoped = await shell.invoke("plugin:fs|read_text_file", { path: "/etc/passwd" }).catch((e) => e.message);
      return { open, save, none, file, unscoped };
    });
    assert.deepEqual(result.open, ["/data/a.pst", "/data/b.ost"]);
    assert.equal(result.save, "/out/report.txt");
    assert.equal(result.none, null);
    assert.equal(result.file, "Not allowed to open URL: file:///etc/passwd");
    assert.equal(result.unscoped, "forbidden path: /etc/passwd");
  });

  await t.test("the shell opens only web and mail addresses and reports the version", async () => {
    const result = await page.evaluate(async () => {
      const shell = window.__QX_SHELL__;
      const refused = await shell.invoke("plugin:shell|open", { path: "javascript:alert(1)" }).catch((e) => e.message);
      const missing = await shell.invoke("plugin:shell|open", { url: "https://example.com" }).catch((e) => e.message);
      const web = await shell.invoke("plugin:shell|open", { path: "https://example.com/" });
      const mail = await shell.invoke("plugin:shell|open", { path: "mailto:support@example.com" });
      const version = await shell.invoke("plugin:app|version");
      return { refused, missing, web, mail, version };
    });
    assert.equal(result.refused, "Not allowed to open URL: javascript:alert(1)");
    assert.equal(result.missing, "Not allowed to open URL: ");
    assert.equal(result.web, null);
    assert.equal(result.mail, null);
    assert.match(result.version, /^\d+\.\d+\.\d+$/);
  });

  await t.test("pages carry the content-security policy", async () => {
    const response = await page.request.get(`${server.origin}/index.html`);
    const policy = response.headers()["content-security-policy"];
    assert.match(policy, /^default-src 'self'; script-src 'self'; /);
    assert.match(policy, /connect-src 'self' ipc: ws:\/\/127\.0\.0\.1:\d+ /);
    assert.match(policy, /form-action 'none';$/);
  });
});

// A raw WebSocket upgrade, answered 101 or refused with an HTTP status.
function upgrade(server, { token, origin, host, window = "main" }) {
  return new Promise((resolve, reject) => {
    const path = `/ipc?window=${window}${token ? `&token=${token}` : ""}`;
    const headers = {
      Connection: "Upgrade",
      Upgrade: "websocket",
      "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
      Host: host ?? `127.0.0.1:${server.port}`,
    };
    if (origin) headers.Origin = origin;
    const req = http.request({ host: "127.0.0.1", port: server.port, path, headers });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("response", (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

function get(server, path, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get({ host: "127.0.0.1", port: server.port, path, headers }, (res) => {
        res.resume();
        resolve(res.statusCode);
      })
      .on("error", reject);
  });
}

test("the access checks of the loopback server", { timeout: TEST_LIMIT_MS }, async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const own = server.origin;
  const cases = [
    ["WebSocket with token and own origin", { token: server.token, origin: own }, 101],
    ["WebSocket without the token", { origin: own }, 403],
    ["WebSocket with a wrong token", { token: "0".repeat(48), origin: own }, 403],
    ["WebSocket from a foreign origin", { token: server.token, origin: "http://evil.example" }, 403],
    ["WebSocket without an origin", { token: server.token }, 403],
    ["WebSocket through a rebound host name", { token: server.token, origin: own, host: `evil.example:${server.port}` }, 403],
    ["WebSocket for an unknown window", { token: server.token, origin: own, window: "other" }, 400],
  ];
  for (const [name, options, status] of cases) assert.equal(await upgrade(server, options), status, name);

  assert.equal(await get(server, "/index.html"), 403);
  assert.equal(await get(server, `/index.html?token=${server.token}`), 200);
  assert.equal(await get(server, "/index.html", { Cookie: `qx_token_${server.port}=${server.token}` }), 200);
  assert.equal(await get(server, "/index.html", { Cookie: `qx_token_1=${server.token}` }), 403);
  assert.equal(await get(server, `/index.html?token=${server.token}`, { Host: `attacker.example:${server.port}` }), 403);
  assert.equal(await get(server, `/no-such-file?token=${server.token}`), 404);
});

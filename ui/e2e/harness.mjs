// Starts qx-vantrel --serve and a headless Chromium for the end-to-end tests.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach } from "node:test";
import { chromium } from "playwright-core";

export const binary = process.env.QX_BINARY ?? new URL("../../build/release/src/qx-vantrel", import.meta.url).pathname;

// The time limit of one top-level test: a wait that goes wrong fails under
// its own name (the test runner's limit of a whole file is longer).
export const TEST_LIMIT_MS = 240_000;

// The servers still running, and the last lines each printed on stderr.
const live = new Set();
const TAIL_LINES = 30;

// A test cancelled at its time limit shows where each of its servers stood.
afterEach((t) => {
  if (!t.signal.aborted) return;
  for (const server of live) console.error(`--- last lines of ${server.url} on stderr:\n${server.tail().join("\n")}`);
});

// options.env adds to the environment; options.fixtureCommands false runs the
// real engine commands instead of the shell's stand-ins; options.executable
// runs another copy of the binary.
//
// Every server gets a folder of its own for the engine's test hold
// (QX_TEST_HOLD_DIR): `holdNextRun(n)` stops the next export or migration
// run after its nth item until the run is cancelled, and `nextLine(re)`
// resolves at the next stderr line that matches, such as the hold's
// "run held after n items".
export async function startServer(extraArgs = [], options = {}) {
  const { env = {}, fixtureCommands = true, executable = binary } = options;
  const holdDir = mkdtempSync(path.join(tmpdir(), "qx-hold-"));
  const childEnv = { ...process.env, QX_TEST_HOLD_DIR: holdDir, ...env };
  if (fixtureCommands) childEnv.QX_TEST_FIXTURE_COMMANDS = "1";
  else delete childEnv.QX_TEST_FIXTURE_COMMANDS;
  const child = spawn(executable, ["--serve", "--port", "0", "--scripted-dialogs", ...extraArgs], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  let stderr = "";
  const lines = [];
  const watchers = new Set();
  let partial = "";
  child.stderr.on("data", (d) => {
    stderr += d;
    if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
    partial += d;
    const parts = partial.split("\n");
    partial = parts.pop();
    for (const line of parts) {
      lines.push(line);
      if (lines.length > TAIL_LINES) lines.shift();
      for (const w of [...watchers]) w.line(line);
    }
  });
  const exited = once(child, "exit");
  exited.then(
    ([code, signal]) => {
      for (const w of [...watchers]) w.exit(code ?? signal);
    },
    () => {},
  );
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr: ${stderr}`)), 120_000);
    child.stdout.on("data", (d) => {
      output += d;
      const m = output.match(/(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
    child.on("error", (e) => reject(new Error(`cannot start ${executable}: ${e.message}`)));
  });
  const parsed = new URL(url);
  const server = {
    url,
    origin: parsed.origin,
    port: Number(parsed.port),
    token: parsed.searchParams.get("token"),
    child,
    tail: () => [...lines, ...(partial ? [partial] : [])],
    holdNextRun(items) {
      writeFileSync(path.join(holdDir, "arm"), String(items));
    },
    // The next stderr line matching `re` (its match); fails when the server
    // exits first.
    nextLine(re) {
      return new Promise((resolve, reject) => {
        const w = {
          line: (text) => {
            const m = text.match(re);
            if (!m) return;
            watchers.delete(w);
            resolve(m);
          },
          exit: (code) => {
            watchers.delete(w);
            reject(new Error(`the server exited with ${code} before printing ${re}; its last lines:\n${server.tail().join("\n")}`));
          },
        };
        watchers.add(w);
      });
    },
    async stop() {
      live.delete(server);
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        // A server that does not end on its own within a minute is killed.
        const timer = setTimeout(() => child.kill("SIGKILL"), 60_000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(holdDir, { recursive: true, force: true });
      return child.exitCode ?? child.signalCode;
    },
  };
  live.add(server);
  return server;
}

export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: process.env.QX_CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
}

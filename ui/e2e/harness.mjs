// Starts qx-vantrel --serve and a headless Chromium for the end-to-end tests.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chromium } from "playwright-core";

export const binary = process.env.QX_BINARY ?? new URL("../../build/release/src/qx-vantrel", import.meta.url).pathname;

// options.env adds to the environment; options.fixtureCommands false runs the
// real engine commands instead of the shell's stand-ins; options.executable
// runs another copy of the binary.
export async function startServer(extraArgs = [], options = {}) {
  const { env = {}, fixtureCommands = true, executable = binary } = options;
  const childEnv = { ...process.env, ...env };
  if (fixtureCommands) childEnv.QX_TEST_FIXTURE_COMMANDS = "1";
  else delete childEnv.QX_TEST_FIXTURE_COMMANDS;
  const child = spawn(executable, ["--serve", "--port", "0", "--scripted-dialogs", ...extraArgs], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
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
  });
  const parsed = new URL(url);
  return {
    url,
    origin: parsed.origin,
    port: Number(parsed.port),
    token: parsed.searchParams.get("token"),
    child,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      child.kill("SIGTERM");
      const [code] = await once(child, "exit");
      return code;
    },
  };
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

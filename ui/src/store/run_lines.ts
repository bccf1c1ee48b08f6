// What the Export and Migrate dialogs take from engine-log while they live:
// "PROGRESS:percent|processed|total" lines move the bar, every other line
// becomes the status text and joins the run's log (the newest 2,000 lines,
// each cut to 2,000 characters, so a flood of long listing lines keeps the
// page small). Redraws are coalesced to one per animation frame.
import { BoundedLog } from "../model/bounded_log";

export const RUN_LOG_LIMIT = 2000;
export const RUN_LINE_LIMIT = 2000;

// The three numbers of a PROGRESS line, or null for any other line (and for
// PROGRESS lines with other than three fields).
export function parseProgress(line: string): [number, number, number] | null {
  if (!line.startsWith("PROGRESS:")) return null;
  const parts = line.slice(9).split("|");
  if (parts.length !== 3) return null;
  const n = parts.map((p) => Number.parseInt(p, 10));
  return n.some((v) => Number.isNaN(v)) ? null : [n[0], n[1], n[2]];
}

export class RunLines {
  readonly log = new BoundedLog(RUN_LOG_LIMIT);
  status = "";
  percent: number | null = null;
  processed: number | null = null;
  total: number | null = null;

  // Returns whether the line changed anything.
  handle(line: string): boolean {
    if (line.startsWith("PROGRESS:")) {
      const p = parseProgress(line);
      if (!p) return false;
      [this.percent, this.processed, this.total] = p;
      return true;
    }
    const kept = line.length > RUN_LINE_LIMIT ? line.slice(0, RUN_LINE_LIMIT) : line;
    this.status = kept;
    this.log.push(kept);
    return true;
  }

  forgetProgress(): void {
    this.percent = this.processed = this.total = null;
  }

  // The text a saved log holds: the kept lines joined by line feeds.
  text(): string {
    return this.log.lines().join("\n");
  }
}

const nextFrame: (fn: () => void) => unknown =
  typeof requestAnimationFrame === "function" ? (fn) => requestAnimationFrame(fn) : (fn) => setTimeout(fn, 16);

// Subscribers told at most once per frame however many lines arrive.
export class FrameNotifier {
  private readonly subscribers = new Set<() => void>();
  private scheduled = false;

  subscribe(fn: () => void): () => void {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  now(): void {
    for (const fn of this.subscribers) fn();
  }

  soon(): void {
    if (this.scheduled) return;
    this.scheduled = true;
    nextFrame(() => {
      this.scheduled = false;
      this.now();
    });
  }
}

export function systemTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
  } catch {
    return "";
  }
}

// Opens the native save dialog and writes the text to the chosen file.
export async function saveLogFile(
  shell: { invoke<T>(c: string, a?: Record<string, unknown>): Promise<T> },
  prefix: string,
  text: string,
): Promise<void> {
  try {
    const path = await shell.invoke<string | null>("plugin:dialog|save", {
      defaultPath: `${prefix}${Date.now()}.txt`,
      filters: [{ name: "Text Document", extensions: ["txt"] }],
    });
    if (typeof path !== "string" || !path) return;
    await shell.invoke("plugin:fs|write_text_file", { path, contents: text });
    console.log("Log saved to", path);
  } catch (e) {
    console.error("Failed to save log", e);
  }
}

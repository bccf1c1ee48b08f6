// Reading the engine's lines: "STATUS: " text, "PROGRESS:" percent|done|total,
// "PROGRESS_JSON:" payload, or a plain log line.

export type EngineLine =
  | { kind: "status"; text: string }
  | { kind: "progress"; percent: number; processed: number; total: number }
  | { kind: "json"; payload: any }
  | { kind: "plain"; text: string };

export function parseEngineLine(line: string): EngineLine {
  if (line.startsWith("STATUS: ")) return { kind: "status", text: line.slice(8) };
  if (line.startsWith("PROGRESS_JSON:")) {
    try {
      return { kind: "json", payload: JSON.parse(line.slice(14)) };
    } catch {
      return { kind: "plain", text: line };
    }
  }
  if (line.startsWith("PROGRESS:")) {
    const parts = line.slice(9).split("|");
    const numbers = parts.map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
    if (numbers.length === 3 && numbers.every((n) => Number.isFinite(n)))
      return { kind: "progress", percent: numbers[0], processed: numbers[1], total: numbers[2] };
  }
  return { kind: "plain", text: line };
}

// The text the status line shows for a line, or null to leave it.
export function statusFromEngineLine(line: string): string | null {
  const parsed = parseEngineLine(line);
  if (parsed.kind === "status") return parsed.text;
  if (parsed.kind === "progress") return `${parsed.percent}% (${parsed.processed} of ${parsed.total})`;
  return null;
}

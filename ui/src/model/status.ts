// The status toast's mark and colour for a text.

export type StatusMark = "spinner" | "success" | "warning";

export function statusMark(text: string, busy: boolean): StatusMark {
  if (busy) return "spinner";
  if (text.includes("Successfully") || text.includes("successfully")) return "success";
  if (text.includes("Recovered") && !text.includes("error")) return "success";
  if (text.startsWith("Added ")) return "success";
  return "warning";
}

export function isDriveFull(text: string): boolean {
  return text.toLowerCase().includes("drive is full");
}

export function mentionsCancel(text: string): boolean {
  return text.toLowerCase().includes("cancel");
}

export function scanLabel(mode: string | undefined): string {
  return mode === "deep" ? "Deep Scan" : "Fast Scan";
}

import { describe, expect, it } from "vitest";
import { parseEngineLine, statusFromEngineLine } from "./engine_lines";

describe("engine lines", () => {
  it("tells the four kinds apart", () => {
    const cases: [string, unknown][] = [
      ["STATUS: Loading archive index: a.pst", { kind: "status", text: "Loading archive index: a.pst" }],
      ["PROGRESS:33|1|3", { kind: "progress", percent: 33, processed: 1, total: 3 }],
      ['PROGRESS_JSON:{"type":"folders_batch","folders":[]}', { kind: "json", payload: { type: "folders_batch", folders: [] } }],
      ["PROGRESS_JSON:{broken", { kind: "plain", text: "PROGRESS_JSON:{broken" }],
      ["PROGRESS:1|2", { kind: "plain", text: "PROGRESS:1|2" }],
      ["PROGRESS:-1|2|3", { kind: "plain", text: "PROGRESS:-1|2|3" }],
      ["[IMAP Warning] Extract failed: x", { kind: "plain", text: "[IMAP Warning] Extract failed: x" }],
      ["STATUS:no blank", { kind: "plain", text: "STATUS:no blank" }],
    ];
    for (const [line, expected] of cases) expect(parseEngineLine(line)).toEqual(expected);
  });

  it("feeds the status line from status and progress only", () => {
    expect(statusFromEngineLine("STATUS: Ready")).toBe("Ready");
    expect(statusFromEngineLine("PROGRESS:50|1|2")).toBe("50% (1 of 2)");
    expect(statusFromEngineLine('PROGRESS_JSON:{"type":"messages_batch"}')).toBeNull();
  });
});

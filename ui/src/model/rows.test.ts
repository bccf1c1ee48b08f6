import { describe, expect, it } from "vitest";
import { appendNewRows, rowFromSummary } from "./rows";

describe("row mapping", () => {
  it("fills defaults and keeps only dates after 1900", () => {
    const r = rowFromSummary({ entry_id: "E", date: "0001-01-01T00:00:00+00:00" }, "p", {}, null);
    expect(r).toMatchObject({ id: "E", from: "Unknown", subject: "No Subject", to: "", cc: "", size: 0, importance: "normal", is_read: true, date: "", dateTimestamp: 0 });
    expect(rowFromSummary({ entry_id: "E", date: "1900-12-31T23:59:59+00:00" }, "p", {}, null).dateTimestamp).toBe(0);
    const dated = rowFromSummary({ entry_id: "E", date: "2024-03-05T09:07:01+00:00" }, "p", {}, null);
    expect(dated.dateTimestamp).toBe(Date.UTC(2024, 2, 5, 9, 7, 1));
    expect(dated.date).not.toBe("");
  });

  it("takes the read override by the summary's path, the line's path, then the selected archive", () => {
    const overrides = { "own.pst::E": false, "line.pst::E": true, "sel.pst::F": false };
    expect(rowFromSummary({ entry_id: "E", pst_path: "own.pst", is_read: true }, "line.pst", overrides, "sel.pst").is_read).toBe(false);
    expect(rowFromSummary({ entry_id: "E", is_read: false }, "line.pst", overrides, "sel.pst").is_read).toBe(true);
    expect(rowFromSummary({ entry_id: "F", is_read: true }, undefined, overrides, "sel.pst").is_read).toBe(false);
    expect(rowFromSummary({ entry_id: "G", is_read: false }, "x", overrides, null).is_read).toBe(false);
  });

  it("appends rows not listed yet, in order", () => {
    const a = rowFromSummary({ entry_id: "a" }, "p", {}, null);
    const b = rowFromSummary({ entry_id: "b" }, "p", {}, null);
    const rows = appendNewRows([a], [b, a, b]);
    expect(rows.map((r) => r.id)).toEqual(["a", "b"]);
    expect(appendNewRows(rows, [a])).toBe(rows);
  });
});

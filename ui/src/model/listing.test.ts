import { describe, expect, it } from "vitest";
import { DEFAULT_FILTERS } from "./filter";
import { countLabel, pageCount, parsePageInput, shownRows, visibleRange } from "./listing";
import type { MessageRow } from "./types";

const row = (id: string, extra: Partial<MessageRow> = {}): MessageRow => ({
  id, from: "", sender_email: "", to: "", cc: "", subject: "", date: "", dateTimestamp: 0,
  has_attachments: false, is_read: true, size: 0, importance: "normal", ...extra,
});

describe("shown rows", () => {
  const rows = [
    row("a", { dateTimestamp: 2, subject: "beta", from: "Zed", size: 5 }),
    row("b", { dateTimestamp: 3, subject: "Alpha", from: "amy", size: 5, is_read: false }),
    row("c", { dateTimestamp: 2, subject: "alpha", from: "Bob", size: 9, is_read: undefined as unknown as boolean }),
  ];
  it.each([
    ["newest", "all", ["b", "a", "c"]],
    ["oldest", "all", ["a", "c", "b"]],
    ["size", "all", ["c", "a", "b"]],
    ["sender", "all", ["b", "c", "a"]],
    ["newest", "unread", ["b"]],
    ["newest", "read", ["a", "c"]],  // a missing flag is not unread
  ] as const)("sort %s, tab %s", (sort, tab, ids) => {
    expect(shownRows(rows, tab, DEFAULT_FILTERS, sort).map((r) => r.id)).toEqual(ids);
  });
  it("keeps the source untouched", () => {
    shownRows(rows, "all", DEFAULT_FILTERS, "oldest");
    expect(rows.map((r) => r.id)).toEqual(["a", "b", "c"]);
  });
});

describe("pager and labels", () => {
  it("pages of 500", () => {
    expect(pageCount(0)).toBe(1);
    expect(pageCount(1234)).toBe(3);
    expect(pageCount(100_000)).toBe(200);
  });
  it.each([["0", 0], ["99", 2], ["2", 1], [" 3 ", 2], ["abc", null], ["1.5", null], ["", null]] as const)(
    "page box %j in a 3-page folder", (text, page) => expect(parsePageInput(text, 1234)).toBe(page));
  it("count labels", () => {
    const base = { searchActive: false, searching: false, shown: 12, searchResults: 0, tab: "all" as const, activeFilters: 0, total: 1234 };
    expect(countLabel(base)).toBe("1,234 items");
    expect(countLabel({ ...base, tab: "unread" })).toBe("12");
    expect(countLabel({ ...base, activeFilters: 1 })).toBe("12");
    expect(countLabel({ ...base, searchActive: true, searching: true })).toBe("Searching...");
    expect(countLabel({ ...base, searchActive: true, shown: 1000, searchResults: 1000 })).toBe("1000+ hits");
  });
  it("draws the visible rows and four more on each side", () => {
    expect(visibleRange(100_000, 0, 600)).toEqual({ start: 0, end: 17 });
    expect(visibleRange(100_000, 49 * 5000, 490)).toEqual({ start: 4996, end: 5014 });
    expect(visibleRange(10, 49 * 8, 600)).toEqual({ start: 4, end: 10 });
    expect(visibleRange(0, 0, 600)).toEqual({ start: 0, end: 0 });
  });
});

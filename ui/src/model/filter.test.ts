import { describe, expect, it } from "vitest";
import { DEFAULT_FILTERS, activeCriteria, applyDatePreset, chosenDatePreset, passesFilter, type FilterSet } from "./filter";
import type { MessageRow } from "./types";

const row = (extra: Partial<MessageRow> = {}): MessageRow => ({
  id: "1", from: "Alice Smith", sender_email: "alice@example.com", to: "Bob", cc: "Carol", subject: "Quarterly report",
  date: "", dateTimestamp: new Date(2024, 2, 10, 12).getTime(), has_attachments: false, is_read: true, size: 2048,
  importance: "normal", message_class: "IPM.Note", ...extra,
});
const f = (extra: Partial<FilterSet>): FilterSet => ({ ...DEFAULT_FILTERS, ...extra });

describe("item filter", () => {
  it("passes everything and counts nothing by default", () => {
    expect(passesFilter(row({ message_class: undefined, dateTimestamp: 0 }), DEFAULT_FILTERS)).toBe(true);
    expect(activeCriteria(DEFAULT_FILTERS)).toBe(0);
  });

  it.each<[string, Partial<MessageRow>, Partial<FilterSet>, boolean]>([
    ["undated row dropped once a bound is set", { dateTimestamp: 0 }, { enableDateFilter: true, fromDate: "2000-01-01" }, false],
    ["undated row kept with All Dates", { dateTimestamp: 0 }, { enableDateFilter: false, fromDate: "2000-01-01" }, true],
    ["to-date keeps the whole day", { dateTimestamp: new Date(2024, 2, 10, 23, 59, 59, 999).getTime() }, { enableDateFilter: true, toDate: "2024-03-10" }, true],
    ["to-date ends with the day", { dateTimestamp: new Date(2024, 2, 11, 0, 0, 0, 0).getTime() }, { enableDateFilter: true, toDate: "2024-03-10" }, false],
    ["from-date starts at midnight", { dateTimestamp: new Date(2024, 2, 9, 23, 59).getTime() }, { enableDateFilter: true, fromDate: "2024-03-10" }, false],
    ["an unreadable date sets no bound", {}, { enableDateFilter: true, fromDate: "2030-13-45" }, true],
    ["sender with blanks and capitals", {}, { senderFilter: "  ALICE " }, true],
    ["sender by address", {}, { senderFilter: "EXAMPLE.COM" }, true],
    ["sender mismatch", {}, { senderFilter: "zed" }, false],
    ["recipient in cc", {}, { recipientFilter: "carol" }, true],
    ["subject keyword", {}, { subjectFilter: "REPORT" }, true],
    ["longer note class is an email", { message_class: "ipm.note.smime.multipartsigned" }, { itemType: "email" }, true],
    ["missing class is an email", { message_class: undefined }, { itemType: "email" }, true],
    ["schedule class is calendar", { message_class: "IPM.Schedule.Meeting.Request" }, { itemType: "calendar" }, true],
    ["note is not a contact", {}, { itemType: "contact" }, false],
    ["no importance passes Normal", { importance: "" }, { importance: "normal" }, true],
    ["no importance fails High", { importance: "" }, { importance: "high" }, false],
    ["1.5 KB minimum drops 1535 bytes", { size: 1535 }, { minSizeKb: "1.5" }, false],
    ["1.5 KB minimum keeps 1536 bytes", { size: 1536 }, { minSizeKb: "1.5" }, true],
    ["a minimum that is no number drops nothing", { size: 1 }, { minSizeKb: "abc" }, true],
    ["min above max drops everything", { size: 70 * 1024 }, { minSizeKb: "100", maxSizeKb: "50" }, false],
    ["with attachments", {}, { attachmentFilter: "with" }, false],
    ["without attachments", { has_attachments: true }, { attachmentFilter: "without" }, false],
  ])("%s", (_name, r, filters, expected) => expect(passesFilter(row(r), f(filters))).toBe(expected));

  it("counts criteria once each", () => {
    expect(activeCriteria(f({ minSizeKb: "1", maxSizeKb: "2" }))).toBe(1);
    expect(activeCriteria(f({ enableDateFilter: true, datePreset: "custom" }))).toBe(0);
    expect(activeCriteria(f({ enableDateFilter: true, fromDate: "2024-01-01", senderFilter: "a", importance: "low", itemType: "task", attachmentFilter: "with", recipientFilter: "b", subjectFilter: "c", maxSizeKb: "3" }))).toBe(8);
  });

  it("date presets", () => {
    const today = new Date(2024, 2, 10, 15);
    expect(applyDatePreset(DEFAULT_FILTERS, "7days", today)).toMatchObject({ enableDateFilter: true, datePreset: "7days", fromDate: "2024-03-03", toDate: "2024-03-10" });
    expect(applyDatePreset(DEFAULT_FILTERS, "year", today)).toMatchObject({ fromDate: "2024-01-01", toDate: "2024-03-10" });
    const custom = applyDatePreset(f({ fromDate: "2020-01-01" }), "custom", today);
    expect(custom).toMatchObject({ enableDateFilter: true, datePreset: "custom", fromDate: "2020-01-01" });
    const all = applyDatePreset(custom, "all", today);
    expect(all).toMatchObject({ enableDateFilter: false, datePreset: "custom", fromDate: "2020-01-01" });
    expect(chosenDatePreset(all)).toBe("all");
    expect(chosenDatePreset(custom)).toBe("custom");
  });
});

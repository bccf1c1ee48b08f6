// The item filter of the main window: its record, the predicate on list rows,
// the count of active criteria and the date presets of the Filter dialog.
import { isoLocalDate } from "./dates";
import type { MessageRow } from "./types";

export interface FilterSet {
  enableDateFilter: boolean;
  datePreset: "today" | "7days" | "30days" | "year" | "custom";
  fromDate: string;
  toDate: string;
  attachmentFilter: "all" | "with" | "without";
  senderFilter: string;
  recipientFilter: string;
  subjectFilter: string;
  itemType: "all" | "email" | "contact" | "calendar" | "task" | "note" | "journal";
  importance: "all" | "high" | "normal" | "low";
  minSizeKb: string;
  maxSizeKb: string;
}

export const DEFAULT_FILTERS: Readonly<FilterSet> = Object.freeze({
  enableDateFilter: false,
  datePreset: "custom",
  fromDate: "",
  toDate: "",
  attachmentFilter: "all",
  senderFilter: "",
  recipientFilter: "",
  subjectFilter: "",
  itemType: "all",
  importance: "all",
  minSizeKb: "",
  maxSizeKb: "",
});

export const ITEM_TYPES: Array<{ id: Exclude<FilterSet["itemType"], "all">; label: string; prefixes: string[] }> = [
  { id: "email", label: "Emails", prefixes: ["IPM.NOTE", "REPORT.IPM.NOTE"] },
  { id: "contact", label: "Contacts", prefixes: ["IPM.CONTACT", "IPM.DISTLIST"] },
  { id: "calendar", label: "Calendar / Events", prefixes: ["IPM.APPOINTMENT", "IPM.SCHEDULE"] },
  { id: "task", label: "Tasks", prefixes: ["IPM.TASK"] },
  { id: "note", label: "Notes", prefixes: ["IPM.STICKYNOTE"] },
  { id: "journal", label: "Journal / Activities", prefixes: ["IPM.ACTIVITY"] },
];

const blank = (s: string) => s.trim() === "";

// A "YYYY-MM-DD" text as a local date, or null.
function parseDay(text: string): { y: number; m: number; d: number } | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const probe = new Date(y, m - 1, d);
  if (probe.getFullYear() !== y || probe.getMonth() !== m - 1 || probe.getDate() !== d) return null;
  return { y, m, d };
}

// The longest leading decimal number of a text, or null.
export function leadingNumber(text: string): number | null {
  const match = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?/.exec(text.trim());
  return match ? Number(match[0]) : null;
}

// Everything the predicate needs, worked out once per filter set.
export interface CompiledFilter {
  (row: MessageRow): boolean;
}

export function compileFilter(f: FilterSet): CompiledFilter {
  const dateOn = f.enableDateFilter && (f.fromDate !== "" || f.toDate !== "");
  const from = dateOn ? parseDay(f.fromDate) : null;
  const to = dateOn ? parseDay(f.toDate) : null;
  const lower = from ? new Date(from.y, from.m - 1, from.d, 0, 0, 0, 0).getTime() : null;
  const upper = to ? new Date(to.y, to.m - 1, to.d, 23, 59, 59, 999).getTime() : null;
  const sender = f.senderFilter.trim().toLowerCase();
  const recipient = f.recipientFilter.trim().toLowerCase();
  const subject = f.subjectFilter.trim().toLowerCase();
  const prefixes = f.itemType === "all" ? null : ITEM_TYPES.find((t) => t.id === f.itemType)?.prefixes ?? [];
  const min = blank(f.minSizeKb) ? null : leadingNumber(f.minSizeKb);
  const max = blank(f.maxSizeKb) ? null : leadingNumber(f.maxSizeKb);

  return (row: MessageRow): boolean => {
    if (f.attachmentFilter === "with" && !row.has_attachments) return false;
    if (f.attachmentFilter === "without" && row.has_attachments) return false;
    if (dateOn) {
      if (!row.dateTimestamp) return false;
      if (lower !== null && row.dateTimestamp < lower) return false;
      if (upper !== null && row.dateTimestamp > upper) return false;
    }
    if (sender && !(row.from ?? "").toLowerCase().includes(sender) && !(row.sender_email ?? "").toLowerCase().includes(sender))
      return false;
    if (recipient && !(row.to ?? "").toLowerCase().includes(recipient) && !(row.cc ?? "").toLowerCase().includes(recipient))
      return false;
    if (subject && !(typeof row.subject === "string" && row.subject.toLowerCase().includes(subject))) return false;
    if (prefixes) {
      const cls = (row.message_class || "IPM.Note").toUpperCase();
      if (!prefixes.some((p) => cls.startsWith(p))) return false;
    }
    if (f.importance !== "all" && (row.importance || "normal").toLowerCase() !== f.importance) return false;
    const size = row.size ?? 0;
    if (min !== null && size < min * 1024) return false;
    if (max !== null && size > max * 1024) return false;
    return true;
  };
}

export function passesFilter(row: MessageRow, f: FilterSet): boolean {
  return compileFilter(f)(row);
}

export function activeCriteria(f: FilterSet): number {
  let n = 0;
  if (f.enableDateFilter && (f.fromDate !== "" || f.toDate !== "")) n++;
  if (f.attachmentFilter !== "all") n++;
  if (!blank(f.senderFilter)) n++;
  if (!blank(f.recipientFilter)) n++;
  if (!blank(f.subjectFilter)) n++;
  if (f.itemType !== "all") n++;
  if (f.importance !== "all") n++;
  if (!blank(f.minSizeKb) || !blank(f.maxSizeKb)) n++;
  return n;
}

export type DatePresetChoice = "all" | FilterSet["datePreset"];

export const DATE_PRESETS: Array<{ id: DatePresetChoice; label: string }> = [
  { id: "all", label: "All Dates" },
  { id: "today", label: "Today" },
  { id: "7days", label: "Last 7 Days" },
  { id: "30days", label: "Last 30 Days" },
  { id: "year", label: "This Year" },
  { id: "custom", label: "Custom" },
];

export function applyDatePreset(f: FilterSet, choice: DatePresetChoice, today = new Date()): FilterSet {
  const day = (offset: number) => isoLocalDate(new Date(today.getFullYear(), today.getMonth(), today.getDate() - offset));
  switch (choice) {
    case "all":
      return { ...f, enableDateFilter: false };
    case "today":
      return { ...f, enableDateFilter: true, datePreset: "today", fromDate: day(0), toDate: day(0) };
    case "7days":
      return { ...f, enableDateFilter: true, datePreset: "7days", fromDate: day(7), toDate: day(0) };
    case "30days":
      return { ...f, enableDateFilter: true, datePreset: "30days", fromDate: day(30), toDate: day(0) };
    case "year":
      return {
        ...f,
        enableDateFilter: true,
        datePreset: "year",
        fromDate: isoLocalDate(new Date(today.getFullYear(), 0, 1)),
        toDate: day(0),
      };
    case "custom":
      return { ...f, enableDateFilter: true, datePreset: "custom" };
  }
}

export function chosenDatePreset(f: FilterSet): DatePresetChoice {
  return f.enableDateFilter ? f.datePreset : "all";
}

// The live count of the dialog and the list's own rule for the search box.
export function matchesSearch(row: MessageRow, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return [row.subject, row.from, row.sender_email, row.to, row.cc].some(
    (v) => typeof v === "string" && v.toLowerCase().includes(q),
  );
}

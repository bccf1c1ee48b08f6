// What the message list shows: the rows of the page or of the search after
// the read tab, the item filter and the sort; its count label, pager and the
// window of rows the virtual list draws.
import { withThousands } from "./dates";
import { compileFilter, type FilterSet } from "./filter";
import type { MessageRow } from "./types";

export const PAGE_SIZE = 500;
export const SEARCH_CAP = 1000;
export const ROW_HEIGHT = 49;
export const OVERSCAN = 4;

export type SortId = "newest" | "oldest" | "subject" | "sender" | "size";
export type ReadTab = "all" | "unread" | "read";

const collator = new Intl.Collator();

export const SORTS: Array<{ id: SortId; menu: string; short: string; compare: (a: MessageRow, b: MessageRow) => number }> = [
  { id: "newest", menu: "Newest First", short: "Newest", compare: (a, b) => (b.dateTimestamp || 0) - (a.dateTimestamp || 0) },
  { id: "oldest", menu: "Oldest First", short: "Oldest", compare: (a, b) => (a.dateTimestamp || 0) - (b.dateTimestamp || 0) },
  { id: "subject", menu: "Subject (A\u2013Z)", short: "Subject", compare: (a, b) => collator.compare(a.subject ?? "", b.subject ?? "") },
  { id: "sender", menu: "Sender (A\u2013Z)", short: "Sender", compare: (a, b) => collator.compare(a.from ?? "", b.from ?? "") },
  { id: "size", menu: "Largest First", short: "Size", compare: (a, b) => (b.size || 0) - (a.size || 0) },
];

export function sortShortLabel(id: string): string {
  return SORTS.find((s) => s.id === id)?.short ?? "Newest";
}

export const READ_TABS: Array<{ id: ReadTab; label: string }> = [
  { id: "all", label: "All" },
  { id: "unread", label: "Unread" },
  { id: "read", label: "Read" },
];

export function passesReadTab(row: MessageRow, tab: ReadTab): boolean {
  if (tab === "unread") return row.is_read === false;
  if (tab === "read") return row.is_read !== false;
  return true;
}

// The rows in list order. Array sort is stable, so equal keys keep their
// arrival order.
export function shownRows(source: MessageRow[], tab: ReadTab, filters: FilterSet, sort: SortId): MessageRow[] {
  const accept = compileFilter(filters);
  const rows = source.filter((r) => passesReadTab(r, tab) && accept(r));
  const compare = SORTS.find((s) => s.id === sort)?.compare ?? SORTS[0].compare;
  return rows.sort(compare);
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / PAGE_SIZE));
}

// A page number typed in the pager box, as a zero-based page, or null.
export function parsePageInput(text: string, total: number): number | null {
  const t = text.trim();
  if (!/^[+-]?\d+$/.test(t)) return null;
  const n = Math.min(Math.max(Number(t), 1), pageCount(total));
  return n - 1;
}

export interface CountLabelInput {
  searchActive: boolean;
  searching: boolean;
  shown: number;
  searchResults: number;
  tab: ReadTab;
  activeFilters: number;
  total: number;
}

export function countLabel(i: CountLabelInput): string {
  if (i.searchActive) {
    if (i.searching) return "Searching...";
    return `${i.shown}${i.searchResults >= SEARCH_CAP ? "+" : ""} hits`;
  }
  if (i.tab === "all" && i.activeFilters === 0 && i.total > 0) return `${withThousands(i.total)} items`;
  return String(i.shown);
}

// Rows [start, end) drawn for a scroll offset and viewport height.
export function visibleRange(count: number, scrollTop: number, viewport: number): { start: number; end: number } {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(count, Math.ceil((scrollTop + viewport) / ROW_HEIGHT) + OVERSCAN);
  return { start, end: Math.max(start, end) };
}

export function emptyNote(searchActive: boolean, activeFilters: number, tab: ReadTab): string {
  if (searchActive || activeFilters > 0) return "No items match your active filters";
  if (tab === "unread") return "No unread items";
  if (tab === "read") return "No read items";
  return "No items in this folder";
}

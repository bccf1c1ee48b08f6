// From the engine's message summaries to the rows of the message list.
import { localDateTime, parseEngineDate } from "./dates";
import type { MessageRow, ReadOverrides } from "./types";

export function overrideKey(archivePath: string, entryId: string): string {
  return `${archivePath}::${entryId}`;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// One summary, with the path of the line that carried it and the selected
// archive as fall-backs for the override key.
export function rowFromSummary(
  summary: any,
  linePath: string | undefined,
  overrides: ReadOverrides,
  selectedArchive: string | null,
): MessageRow {
  const ms = parseEngineDate(summary.date);
  const id = text(summary.entry_id);
  const keyPath = text(summary.pst_path) || linePath || selectedArchive || "";
  const key = overrideKey(keyPath, id);
  const isRead = Object.prototype.hasOwnProperty.call(overrides, key)
    ? overrides[key]
    : typeof summary.is_read === "boolean"
      ? summary.is_read
      : true;
  return {
    id,
    from: text(summary.sender) || "Unknown",
    sender_email: text(summary.sender_email),
    to: text(summary.to),
    cc: text(summary.cc),
    subject: text(summary.subject) || "No Subject",
    date: ms === null ? "" : localDateTime(ms),
    dateTimestamp: ms ?? 0,
    has_attachments: summary.has_attachments === true,
    is_read: isRead,
    size: typeof summary.size === "number" && summary.size > 0 ? summary.size : 0,
    importance: text(summary.importance) || "normal",
    message_class: typeof summary.message_class === "string" ? summary.message_class : undefined,
  };
}

// Appends the rows whose id is not listed yet, in order. Returns the same
// array when nothing was added.
export function appendNewRows(rows: MessageRow[], incoming: MessageRow[]): MessageRow[] {
  if (incoming.length === 0) return rows;
  const seen = new Set(rows.map((r) => r.id));
  const added: MessageRow[] = [];
  for (const row of incoming) {
    if (seen.has(row.id)) continue;
    seen.add(row.id);
    added.push(row);
  }
  return added.length === 0 ? rows : rows.concat(added);
}

// The item open in the reading pane: built from the get-message reply, with
// the display rules of its header card, cards and text summary.
import { engineDateText, parseEngineDate, localDateTime } from "./dates";
import { overrideKey } from "./rows";
import type { AttachmentRecord, ItemDetail, MapiProperty, ReadOverrides } from "./types";

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function buildDetail(reply: any, overrides: ReadOverrides, archive: string, entryId: string): ItemDetail {
  const key = overrideKey(archive, entryId);
  const props: MapiProperty[] = Array.isArray(reply.mapi_properties)
    ? reply.mapi_properties.filter((p: any) => p && typeof p === "object")
    : [];
  const attachments: AttachmentRecord[] = Array.isArray(reply.attachments)
    ? reply.attachments.filter((a: any) => a && typeof a === "object")
    : [];
  return {
    subject: str(reply.subject),
    from: str(reply.from),
    to: str(reply.to),
    cc: str(reply.cc),
    body: str(reply.body),
    html_body: str(reply.html_body),
    headers: str(reply.headers),
    hex_dump: str(reply.hex_dump),
    hex_total_bytes: typeof reply.hex_total_bytes === "number" ? reply.hex_total_bytes : 0,
    hex_truncated: reply.hex_truncated === true,
    mapi_properties: props,
    is_read: Object.prototype.hasOwnProperty.call(overrides, key)
      ? overrides[key]
      : typeof reply.is_read === "boolean"
        ? reply.is_read
        : true,
    date: engineDateText(reply.date),
    dateMs: parseEngineDate(reply.date),
    message_class: typeof reply.message_class === "string" ? reply.message_class : undefined,
    extra_data: reply.extra_data && typeof reply.extra_data === "object" ? reply.extra_data : null,
    attachments,
  };
}

export const CARD_CLASSES = ["IPM.Contact", "IPM.Appointment", "IPM.Task", "IPM.Activity", "IPM.StickyNote"] as const;
export type CardClass = (typeof CARD_CLASSES)[number];

export function cardClass(detail: ItemDetail): CardClass | null {
  return (CARD_CLASSES as readonly string[]).includes(detail.message_class ?? "")
    ? (detail.message_class as CardClass)
    : null;
}

// Exchange distinguished names show only their last "CN=" part; a name
// beside one ("Name </O=...>") shows alone.
export function displayAddress(text: string): string {
  if (!text) return "Unknown Sender";
  const named = /^(.*\S)\s*<([^<>]*)>$/.exec(text);
  if (named && !named[2].includes("@")) return named[1];
  const at = text.lastIndexOf("CN=");
  return at >= 0 ? text.slice(at + 3) : text;
}

export function initials(text: string): string {
  const shown = displayAddress(text).trim();
  if (!shown) return "?";
  const parts = shown.split(/[\s.@]+/);
  if (parts.length >= 2 && parts[0] && parts[1]) return (parts[0][0] + parts[1][0]).toUpperCase();
  return shown.slice(0, 2).toUpperCase();
}

// A local date-time of a card date without a year limit (the text summary).
function anyDateText(value: unknown): string {
  if (typeof value !== "string" || !value) return "";
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? localDateTime(ms) : "";
}

// Card dates only count after the year 1900.
export function cardDate(value: unknown): string {
  return parseEngineDate(value) === null ? "" : anyDateText(value);
}

export function textSummary(d: ItemDetail): string {
  const lines: string[] = [];
  const add = (label: string, value: unknown) => {
    if (value !== undefined && value !== null && value !== "") lines.push(label + String(value));
  };
  add("Subject: ", d.subject);
  add("Type: ", d.message_class);
  add("From: ", d.from);
  add("To: ", d.to);
  add("Date: ", d.date);
  const x = d.extra_data;
  if (x) {
    switch (d.message_class) {
      case "IPM.Contact":
        add("Display Name: ", x.displayName);
        add("Job Title: ", x.jobTitle);
        add("Company: ", x.company);
        add("Phone: ", x.phonePrimary);
        add("Email: ", x.email1);
        add("Address: ", x.address);
        break;
      case "IPM.Appointment":
        add("Start: ", anyDateText(x.startDate));
        add("End: ", anyDateText(x.endDate));
        add("Location: ", x.location);
        if (x.appointmentBody) lines.push("", String(x.appointmentBody));
        break;
      case "IPM.Task":
        add("Status: ", x.status);
        if (typeof x.percentComplete === "number") lines.push(`Progress: ${x.percentComplete}%`);
        add("Start Date: ", anyDateText(x.startDate));
        add("Due Date: ", anyDateText(x.dueDate));
        break;
      case "IPM.Activity":
        add("Start Time: ", anyDateText(x.startTime));
        add("End Time: ", anyDateText(x.endTime));
        break;
    }
  }
  if (d.body) lines.push("", d.body);
  return lines.join("\n");
}

// One header line split for display: the name up to and including the first
// ":" in bold, continuation lines grey.
export function headerLine(line: string): { name: string; rest: string } | null {
  if (line.startsWith(" ") || line.startsWith("\t")) return null;
  const colon = line.indexOf(":", 1);
  if (colon < 1) return null;
  return { name: line.slice(0, colon + 1), rest: line.slice(colon + 1) };
}

export function hexTitleNote(total: number, truncated: boolean): string {
  if (total <= 0) return "";
  return `(${new Intl.NumberFormat().format(total)} bytes${truncated ? ", showing first 64 KB" : ""})`;
}

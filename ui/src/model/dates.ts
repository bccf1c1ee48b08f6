// Dates as the engine sends them (RFC 3339 in UTC) turned into the page's
// local texts.

const dateTime = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "short",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
});
const dateOnly = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });

// Milliseconds of a date text, or null when it does not parse or lies in
// 1900 or earlier (the engine's way of saying "no date").
export function parseEngineDate(value: unknown): number | null {
  if (typeof value !== "string" || value === "") return null;
  const ms = Date.parse(value);
  if (!Number.isFinite(ms)) return null;
  if (new Date(ms).getUTCFullYear() <= 1900) return null;
  return ms;
}

export function localDateTime(ms: number): string {
  return dateTime.format(ms);
}

export function localDate(ms: number): string {
  return dateOnly.format(ms);
}

// Local date-time text of an engine date, or empty.
export function engineDateText(value: unknown): string {
  const ms = parseEngineDate(value);
  return ms === null ? "" : localDateTime(ms);
}

// A date of a card (task, journal entry) only counts after the year 1900.
export function cardDateText(value: unknown): string {
  return engineDateText(value);
}

// "YYYY-MM-DD" of a local calendar date.
export function isoLocalDate(d: Date): string {
  const mm = String(d.getMonth() + 1).padStart(2, "0");
  const dd = String(d.getDate()).padStart(2, "0");
  return `${d.getFullYear()}-${mm}-${dd}`;
}

const thousands = new Intl.NumberFormat();
export function withThousands(n: number): string {
  return thousands.format(n);
}

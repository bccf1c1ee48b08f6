// What the attachment preview can show, and how it reads text.
import { replyError } from "../engine";

export function isPreviewable(mime: string): boolean {
  return mime.startsWith("image/") || mime === "application/pdf" || mime === "text/plain";
}

// What a "preview-attachment" reply gives the dialog to show: the error,
// the bytes with their type, a note that the attachment holds no bytes at
// all, or nothing (a reply of no known form).
export type PreviewContent =
  | { kind: "error"; text: string }
  | { kind: "data"; base64: string; mimeType: string }
  | { kind: "empty" }
  | { kind: "none" };

export function previewContent(reply: unknown): PreviewContent {
  if (!reply || typeof reply !== "object" || Array.isArray(reply)) return { kind: "none" };
  const error = replyError(reply);
  if (error !== null) return { kind: "error", text: error };
  const r = reply as Record<string, unknown>;
  if (!r.success || typeof r.base64 !== "string") return { kind: "none" };
  if (!r.base64) return { kind: "empty" };
  return { kind: "data", base64: r.base64, mimeType: typeof r.mimeType === "string" ? r.mimeType : "" };
}

// Text attachments are shown as UTF-8 when they are valid UTF-8, else one
// character per byte (Windows-1252, the usual code page of such files).
export function decodeText(base64: string): string {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("windows-1252").decode(bytes);
  }
}

// "This file type (...)": the part of the type after "/".
export function subtypeOf(mime: string): string {
  return mime.split("/")[1] || "unknown";
}

// The file name of a path: the text after the last "/" or "\", or the whole
// path when that is empty.
export function fileNameOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? "";
  return name || path;
}

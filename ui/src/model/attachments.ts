// What the attachment preview can show, and how it reads text.

export function isPreviewable(mime: string): boolean {
  return mime.startsWith("image/") || mime === "application/pdf" || mime === "text/plain";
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

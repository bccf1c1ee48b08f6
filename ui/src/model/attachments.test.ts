import { describe, expect, it } from "vitest";
import { decodeText, fileNameOf, isPreviewable, previewContent, subtypeOf } from "./attachments";

describe("attachment preview", () => {
  it.each([
    ["image/png", true], ["image/svg+xml", true], ["application/pdf", true], ["text/plain", true],
    ["text/csv", false], ["application/octet-stream", false], ["message/rfc822", false],
  ])("%s previewable: %s", (mime, expected) => expect(isPreviewable(mime)).toBe(expected));

  it.each([
    [{ success: true, base64: "", mimeType: "text/plain", fileName: "empty.txt" }, { kind: "empty" }],
    [{ success: true, base64: "QUJD", mimeType: "text/plain" }, { kind: "data", base64: "QUJD", mimeType: "text/plain" }],
    [{ success: true, base64: "QUJD" }, { kind: "data", base64: "QUJD", mimeType: "" }],
    [{ success: false, error: "Attachment index out of range" }, { kind: "error", text: "Attachment index out of range" }],
    [{ success: true }, { kind: "none" }],
    [null, { kind: "none" }],
  ])("a preview reply %j shows %j", (reply, expected) => expect(previewContent(reply)).toEqual(expected));

  it("reads UTF-8 text, and other bytes one character each", () => {
    const base64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
    expect(decodeText(base64(new TextEncoder().encode("Zürich – ok")))).toBe("Zürich – ok");
    expect(decodeText(base64(new Uint8Array([0x5a, 0xfc, 0x72, 0x69, 0x63, 0x68, 0xe9])))).toBe("Züriché");
  });

  it("names subtypes and files", () => {
    expect(subtypeOf("application/octet-stream")).toBe("octet-stream");
    expect(subtypeOf("")).toBe("unknown");
    expect(fileNameOf("C:\\mail\\a.pst")).toBe("a.pst");
    expect(fileNameOf("/data/c/")).toBe("/data/c/");
  });
});

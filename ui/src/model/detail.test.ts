import { describe, expect, it } from "vitest";
import { buildDetail, cardDate, displayAddress, headerLine, hexTitleNote, initials, textSummary } from "./detail";

describe("reading pane texts", () => {
  it.each([
    ["", "Unknown Sender"],
    ["/O=ORG/OU=GROUP/CN=RECIPIENTS/CN=JDOE", "JDOE"],
    ["Ann <ann@example.com>", "Ann <ann@example.com>"],
    ["Administrator </O=HOME ORGANIZATION/OU=EXCHANGE/CN=RECIPIENTS/CN=ADMINISTRATOR>", "Administrator"],
    ["Jane Roe </O=ORG/CN=RECIPIENTS/CN=JROE2EE05199>", "Jane Roe"],
  ])("address %j shows %j", (text, shown) => expect(displayAddress(text)).toBe(shown));

  it.each([
    ["John Smith <john@example.com>", "JS"],
    ["John Smith </O=ORG/OU=GROUP/CN=RECIPIENTS/CN=JSMITH>", "JS"],
    ["john.smith@example.com", "JS"],
    ["madonna", "MA"],
    ["  ", "?"],
    ["", "US"],  // "Unknown Sender"
  ])("initials of %j are %j", (text, expected) => expect(initials(text)).toBe(expected));

  it("summarises a contact without a header card, and a task's dates without a year limit", () => {
    const contact = buildDetail(
      { subject: "Jane", message_class: "IPM.Contact", extra_data: { displayName: "Jane Roe", company: "ACME", phonePrimary: "", email1: "jane@acme.test" }, body: "notes" },
      {}, "a.pst", "E",
    );
    expect(textSummary(contact)).toBe("Subject: Jane\nType: IPM.Contact\nDisplay Name: Jane Roe\nCompany: ACME\nEmail: jane@acme.test\n\nnotes");
    const task = buildDetail(
      { subject: "T", message_class: "IPM.Task", extra_data: { status: "InProgress", percentComplete: 0, dueDate: "1601-01-01T00:00:00+00:00" } },
      {}, "a.pst", "E",
    );
    const summary = textSummary(task);
    expect(summary).toContain("Progress: 0%");
    expect(summary).toMatch(/Due Date: \S/);
    expect(cardDate(task.extra_data!.dueDate)).toBe("");  // the card leaves it out
  });

  it("prefers the read override and reads lists defensively", () => {
    const d = buildDetail({ subject: "", is_read: true, attachments: "x", mapi_properties: null, hex_truncated: "yes" }, { "a.pst::E": false }, "a.pst", "E");
    expect(d).toMatchObject({ is_read: false, attachments: [], mapi_properties: [], hex_truncated: false, hex_total_bytes: 0 });
  });

  it("header lines and the hex note", () => {
    expect(headerLine("Subject: Hi: there")).toEqual({ name: "Subject:", rest: " Hi: there" });
    expect(headerLine("\tcontinued")).toBeNull();
    expect(headerLine(":odd")).toBeNull();
    expect(hexTitleNote(70000, true)).toBe("(70,000 bytes, showing first 64 KB)");
    expect(hexTitleNote(0, false)).toBe("");
  });
});

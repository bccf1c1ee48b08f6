/*
 * These tests feed small byte strings to sniff_attachment_kind and compare the kind codes, with no
 * sample files needed. A table covers signatures, text markers and near misses, a second test pins
 * the edge of the text window, and a third checks the preview MIME types.
 */
#include "engine/common/attachment_sniff.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

using namespace attachment_kind;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
// Takes int values so that the table can list byte constants without a cast for each one.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SniffAttachmentKind, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    std::uint32_t kind;
  };
  // The cases sit on the boundaries of the checks. Seven OLE bytes are too few for the 8-byte
  // signature. A !BDN file needs 10 bytes before its type field can be read, and the bytes 53 4F
  // there load as 0x4F53, which selects kOst.
  const Case cases[] = {
      {"empty", {}, kUnknown},
      {"three bytes", bytes({0x78, 0x9F, 0x3E}), kUnknown},
      {"OLE", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}), kOleCompoundFile},
      {"OLE shorter than 8 bytes", bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}), kUnknown},
      {"TNEF", bytes({0x78, 0x9F, 0x3E, 0x22}), kTnef},
      {"!BDN + 5", bytes({'!', 'B', 'D', 'N', 0, 0, 0, 0, 0}), kPst},
      {"!BDN SO", bytes({'!', 'B', 'D', 'N', 0, 0, 0, 0, 0x53, 0x4F}), kOst},
      {"!BDN SM", bytes({'!', 'B', 'D', 'N', 0, 0, 0, 0, 0x53, 0x4D}), kPst},
      {"gzip", bytes({0x1F, 0x8B, 0x08, 0x00}), kGzip},
      {"zip", bytes({0x50, 0x4B, 0x03, 0x04}), kZip},
      {"nsf", bytes({0x1A, 0x00, 0x00, 0x04}), kNotesDatabase},
      {"nsf v1", bytes({0x1A, 0x01, 0x00, 0x04}), kNotesDatabase},
      {"mbox", bytes("From a@b Mon Jan  1 00:00:00 2024\nSubject: x\n\nbody"), kMbox},
      {"mbox any case", bytes("FROM me\nsubject: x\n"), kMbox},
      {"From: header is a message, not mbox", bytes("From: a@b\nTo: c@d\n\nhi"), kInternetMessage},
      {"calendar in capitals", bytes("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"), kCalendar},
      {"card in calendar", bytes("BEGIN:VCALENDAR\nBEGIN:VCARD\nEND:VCARD\n"), kCalendar},
      {"card", bytes("begin:vcard\nfn:A\nend:vcard\n"), kVCard},
      {"message headers",
       bytes("Received: from x by y;\r\n Wed, 17 Mar 2010\r\nMIME-Version: 1.0\r\nSubject: s\r\n\r\nbody"),
       kInternetMessage},
      {"headers to the end", bytes("Subject: only a header"), kInternetMessage},
      {"mailto link is not a message", bytes("Write to <a href=\"mailto:x@y\">us</a>"), kUnknown},
      {"to: inside prose", bytes("Notes\nSend to: the team\n"), kUnknown},
      {"header line then prose", bytes("Subject: minutes\nWe met and decided.\n"), kUnknown},
      {"report without message fields", bytes("Reporting-MTA: dns; x\n\nFinal-recipient: a\n"), kUnknown},
      {"plain text", bytes("hello world"), kUnknown},
      {"leading continuation", bytes(" Subject: x\n"), kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_attachment_kind(c.content), c.kind) << c.name;
}

TEST(SniffAttachmentKind, TextTestsLookOnlyAtTheStart) {
  // The filler holds no colon, so it cannot pass for a header block, and the marker starts exactly
  // at offset 65536, the first byte outside the window.
  std::vector<std::uint8_t> big(kSniffTextLimit, 'x');
  const auto marker = bytes("BEGIN:VCARD");
  big.insert(big.end(), marker.begin(), marker.end());
  EXPECT_EQ(sniff_attachment_kind(big), kUnknown);
  // Dropping 20 bytes moves the 11-byte marker to offset 65516, where it ends at 65527 and lies
  // wholly inside the window.
  big.erase(big.begin(), big.begin() + 20);
  EXPECT_EQ(sniff_attachment_kind(big), kVCard);
}

TEST(SniffAttachmentKind, PreviewMimeTypes) {
  EXPECT_EQ(attachment_kind_mime_type(kOleCompoundFile), "application/vnd.ms-outlook");
  EXPECT_EQ(attachment_kind_mime_type(kInternetMessage), "message/rfc822");
  EXPECT_EQ(attachment_kind_mime_type(kCalendar), "text/calendar");
  EXPECT_EQ(attachment_kind_mime_type(kVCard), "text/vcard");
  // A kind without a preview type of its own gets the generic binary type.
  EXPECT_EQ(attachment_kind_mime_type(kZip), "application/octet-stream");
}

}  // namespace
}  // namespace qx

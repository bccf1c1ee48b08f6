/*
 * Exercises the mail text builder by writing small messages and examining the result in two ways.
 * Exact comparisons on the raw text pin down line ends, line lengths and header bytes, while the
 * mail oracle parses the same text into JSON with its headers, parts, structure and defects. Tests
 * start from one shared base record, change the fields they are about, build the text and then
 * look at either form. The later tests replace attachment content with lazy readers, to show how
 * slicing, read failures and a counting pass behave.
 */
#include "engine/mail_docs/mime_builder.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "engine/common/base64.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/mail_oracle_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;

// Gives each test its own scratch directory, which exists from SetUp to TearDown and holds the
// file path passed to the oracle.
class MimeBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running at the same time out
    // of each other's directory.
    dir_ = fs::temp_directory_path() / ("qx_mime_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Calls within one test share the same path, so a test that calls this in a loop has to work
  // from the returned JSON.
  json oracle(const std::string& text) { return testing::mail_oracle_text(text, dir_ / "m.eml"); }

  fs::path dir_;
};

// The plain-text test compares the complete output for this record byte for byte, so a changed
// field here also changes that expected text.
MimeMessage base_record() {
  MimeMessage m;
  m.from_address = "alice@example.com";
  m.from_name = "Alice";
  m.to = {{"bob@example.com", "Bob"}};
  m.subject = "Hello";
  m.plain_text = "Hi Bob\nsecond line\n";
  m.message_id = "<id1@example.com>";
  m.date = DateTime{1709647629, 0};  // 2024-03-05 14:07:09 UTC
  return m;
}

// Builds an attachment whose bytes can be predicted from its size alone, so a test can create the
// same content again and compare. The content id is stored exactly as passed, with or without
// angle brackets, and the property is left out when no id is given.
MailAttachment attachment(std::string name, std::string type, std::size_t size, std::optional<std::string> cid = {}) {
  Binary data(size);
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138, then
  // 269 cut to 13. Contents of 256 bytes or more therefore include NUL, CR and LF.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
  MailAttachment a = MailAttachment::create(name, std::move(data), type);
  if (cid) a.properties[tags::kAttachContentId] = PropEntry{*cid, tags::kAttachContentId};
  return a;
}

// Lower-case hex, to be compared as text with the digest the oracle reports for a part.
std::string sha256_hex(const Binary& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half of the byte goes first, so 0xA7 gives "a7".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Returns the first field whose name matches in exact case. The marker for a missing field differs
// from an empty string, so an absent line and an empty value can be told apart.
std::string header(const json& summary, const std::string& name) {
  for (const auto& h : summary["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

// Counts by exact case, so two spellings of one field name have to be counted separately and
// added.
int header_count(const json& summary, const std::string& name) {
  int n = 0;
  for (const auto& h : summary["headers"]) n += h[0] == name ? 1 : 0;
  return n;
}

TEST_F(MimeBuilderTest, PlainTextOnlyIsOneCrLfPart) {
  MimeMessage m = base_record();
  const std::string text = build_mime_message(m).value();
  // The record's text already ends in a line break, and the builder adds one more CR LF after the
  // content, hence the empty line at the end.
  EXPECT_EQ(text,
            "From: \"Alice\" <alice@example.com>\r\n"
            "To: \"Bob\" <bob@example.com>\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 05 Mar 2024 14:07:09 GMT\r\n"
            "Message-ID: <id1@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Hi Bob\r\nsecond line\r\n\r\n");
  EXPECT_EQ(text, build_mime_message(m).value()) << "the single-part form draws no boundary";
}

// Header values as a strict reader sees them; every case must parse without
// a defect.
TEST_F(MimeBuilderTest, HeaderFieldsParseCleanly) {
  // One change to the base record and the value the oracle must then report for one field.
  struct Case {
    std::string name;
    std::function<void(MimeMessage&)> change;
    std::string field;
    std::string expected;
  };
  // Expected values are the oracle's reading, not the raw bytes: encoded words appear decoded, and
  // quotes remain only where the name needs them. CR and LF each become a space, which is why
  // "one" is followed by two. In the NUL case the s suffix keeps the text after the NUL, and "c"
  // is a separate literal because \x7fc would be read as one longer escape.
  const std::vector<Case> cases = {
      {"comma in name", [](MimeMessage& m) { m.to = {{"j@x.de", "Doe, John"}}; }, "To", "\"Doe, John\" <j@x.de>"},
      {"quote and backslash in name", [](MimeMessage& m) { m.to = {{"a@b.c", "A \"q\" \\ B"}}; }, "To",
       "\"A \\\"q\\\" \\\\ B\" <a@b.c>"},
      {"non-ASCII name", [](MimeMessage& m) { m.from_name = "Jörg Müller"; }, "From", "Jörg Müller <alice@example.com>"},
      {"blank name gives bare address", [](MimeMessage& m) { m.to = {{"bob@example.com", "  "}}; }, "To",
       "bob@example.com"},
      {"X.500 address keeps the name with an address that reaches no one", [](MimeMessage& m) {
         // Slashes turn into underscores while the equals signs stay, so "/O=ORG/OU=FIRST" becomes
         // "_O=ORG_OU=FIRST" behind the IMCEAEX- prefix.
         m.from_address = "/O=ORG/OU=FIRST/CN=RECIPIENTS/CN=JOHN";
         m.from_name = "John Smith";
       }, "From", "John Smith <IMCEAEX-_O=ORG_OU=FIRST_CN=RECIPIENTS_CN=JOHN@invalid>"},
      {"name without any address", [](MimeMessage& m) { m.to = {{"", "Erin"}}; }, "To", "Erin <unknown@invalid>"},
      {"name that is an address", [](MimeMessage& m) { m.cc = {{"", "'someone@example.com'"}}; }, "Cc",
       "someone@example.com"},
      {"Bcc written", [](MimeMessage& m) { m.bcc = {{"d@x.example", "Dave"}, {"e@x.example", ""}}; }, "Bcc",
       "Dave <d@x.example>, e@x.example"},
      {"empty pairs are left out", [](MimeMessage& m) { m.cc = {{"", " "}, {"c@d.e", ""}}; }, "Cc", "c@d.e"},
      {"blank subject gives no line", [](MimeMessage& m) { m.subject = " \t"; }, "Subject", "<absent>"},
      {"line breaks never reach a value", [](MimeMessage& m) { m.subject = "one\r\nBcc: evil@x.com\n"; }, "Subject",
       "one  Bcc: evil@x.com "},
      {"NUL and DEL never reach a value", [](MimeMessage& m) { m.subject = "a\0b\x7f"s + "c"; }, "Subject", "ab c"},
      {"non-ASCII subject", [](MimeMessage& m) { m.subject = "Re: Zürich  北京 report"; }, "Subject",
       "Re: Zürich 北京 report"},
      {"message id without brackets", [](MimeMessage& m) { m.message_id = "abc@def"; }, "Message-ID", "<abc@def>"},
      {"no date when the item has none", [](MimeMessage& m) { m.date.reset(); }, "Date", "<absent>"},
      {"date before 1970", [](MimeMessage& m) { m.date = DateTime{-86400 * 365, 0}; }, "Date",
       "Wed, 01 Jan 1969 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps one case's change from leaking into the next.
    MimeMessage m = base_record();
    c.change(m);
    const std::string text = build_mime_message(m).value();
    const json summary = oracle(text);
    ASSERT_TRUE(summary.is_object()) << c.name;
    EXPECT_EQ(summary["defects"], json::array()) << c.name << "\n" << text;
    EXPECT_EQ(header(summary, c.field), c.expected) << c.name;
    // Only the text before the first empty line is examined, since the body may hold UTF-8. The
    // raw text is needed here because the oracle has already decoded the values.
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative
    // numbers and let them pass.
    EXPECT_TRUE(std::ranges::all_of(head, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << c.name << ": every header line is ASCII\n" << head;
  }
}

TEST_F(MimeBuilderTest, CopiedHeadersLoseStructuralFields) {
  MimeMessage m = base_record();
  // The block repeats fields the builder writes itself, some in lower case, next to two that must
  // survive, Received and X-Mailer. Of the two DKIM signatures the first is kept and moved to the
  // top.
  parse_transport_headers(
      "Received: from mx.example.com\r\n\tby mail.example.com; Tue, 5 Mar 2024\r\n"
      "From: forged@x.com\r\nTo: other@x.com\r\nSubject: other\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\n"
      "Message-ID: <other@x>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=zzz\r\n"
      "content-transfer-encoding: base64\r\nDKIM-Signature: v=1; d=example.com; s=sel\r\n"
      "dkim-signature: v=1; d=other.com\r\nX-Mailer: Tool 1.0\r\n\r\nbody\r\n",
      m.extra_headers);
  const std::string text = build_mime_message(m).value();
  EXPECT_TRUE(text.starts_with("DKIM-Signature: v=1; d=example.com; s=sel\r\nFrom: ")) << text;
  const json summary = oracle(text);
  EXPECT_EQ(summary["defects"], json::array());
  // The count matters because header() returns the first match and would hide a second, copied
  // field.
  for (std::string name : {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"})
    EXPECT_EQ(header_count(summary, name), 1) << name;
  EXPECT_EQ(header_count(summary, "Content-Transfer-Encoding"), 1);
  EXPECT_EQ(header_count(summary, "DKIM-Signature") + header_count(summary, "dkim-signature"), 1);
  EXPECT_EQ(header(summary, "From"), "Alice <alice@example.com>");
  // Unfolding removes the CR LF and keeps the tab that began the continuation line.
  EXPECT_EQ(header(summary, "Received"), "from mx.example.com\tby mail.example.com; Tue, 5 Mar 2024");
  EXPECT_EQ(header(summary, "X-Mailer"), "Tool 1.0");
  EXPECT_EQ(summary["structure"], "text/plain");
}

TEST_F(MimeBuilderTest, BodiesAttachmentsAndInlineImages) {
  MimeMessage m = base_record();
  // The reference is written "CID:" and without brackets, while the attachment's id has them; the
  // two must still match for the image to land in multipart/related.
  m.html_text = "<html><body><p>Hi</p><img src=\"CID:logo@x\"></body></html>";
  m.attachments.push_back(attachment("logo.png", "image/png", 300, "<logo@x>"));
  m.attachments.push_back(attachment("report.pdf", "application/pdf", 100000));
  // An unusable type falls back to application/octet-stream, and an attachment of zero bytes still
  // gets its part.
  m.attachments.push_back(attachment("Zürich plan.bin", "not a type", 0));
  m.attachments.push_back(attachment("unused.gif", "image/gif", 10, "unused@x"));
  const std::string text = build_mime_message(m).value();
  const json s = oracle(text);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["defects"], json::array());
  EXPECT_EQ(s["structure"],
            "multipart/mixed(multipart/related(multipart/alternative(text/plain,text/html),image/png),"
            "application/pdf,application/octet-stream,image/gif)");
  EXPECT_LE(s["max_line"].get<int>(), 998);
  const json& parts = s["parts"];
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0]["text"], "Hi Bob\nsecond line\n");
  EXPECT_EQ(parts[2]["cid"], "<logo@x>");
  EXPECT_EQ(parts[2]["disposition"], "inline");
  EXPECT_EQ(parts[3]["filename"], "report.pdf");
  EXPECT_EQ(parts[3]["disposition"], "attachment");
  EXPECT_EQ(parts[4]["filename"], "Zürich plan.bin");
  EXPECT_EQ(parts[4]["size"], 0);
  EXPECT_EQ(parts[5]["cid"], "<unused@x>") << "an unreferenced image stays an attachment with its id";
  // Parts 0 and 1 are the two bodies. Part 2 is attachment 0, and from part 3 on the attachment
  // index is the part index minus 2, so part 5 is attachment 3.
  for (std::size_t i : {2u, 3u, 5u}) {
    EXPECT_EQ(parts[i]["sha256"], sha256_hex(m.attachments[i == 2 ? 0 : i - 2].content.read_all().value())) << i;
  }
  // Base64 lines are 76 characters.
  const std::size_t pdf = text.find("filename=\"report.pdf\"");
  // The first empty line after the file name ends that part's header, and the 4 skips its CR LF
  // pairs to reach the encoded data.
  const std::size_t first_line = text.find("\r\n\r\n", pdf) + 4;
  EXPECT_EQ(text.find("\r\n", first_line) - first_line, 76u);
}

TEST_F(MimeBuilderTest, HtmlOnlyAndEmptyBodies) {
  MimeMessage html_only = base_record();
  // Text of spaces alone counts as no text, so no multipart/alternative is formed.
  html_only.plain_text = "  ";
  html_only.html_text = "<p>x</p>";
  EXPECT_EQ(oracle(build_mime_message(html_only).value())["structure"], "text/html");

  MimeMessage empty = base_record();
  // With neither body present the message still gets one text/plain part with empty content.
  empty.plain_text.clear();
  const std::string text = build_mime_message(empty).value();
  EXPECT_TRUE(text.ends_with("Content-Transfer-Encoding: 8bit\r\n\r\n\r\n")) << text;

  MimeMessage attachments_only = empty;
  // The single text/plain child is the attachment, as an empty body gets no part of its own here.
  attachments_only.attachments.push_back(attachment("a.txt", "text/plain", 5));
  EXPECT_EQ(oracle(build_mime_message(attachments_only).value())["structure"], "multipart/mixed(text/plain)");
}

TEST_F(MimeBuilderTest, LongLinesAndNulTravelQuotedPrintable) {
  MimeMessage m = base_record();
  std::string long_line(5000, 'x');
  // These are the awkward characters for quoted-printable: the equals sign is its escape
  // character, é is two bytes outside ASCII, and a tab at the end of a line could be lost in
  // transport.
  long_line += " = é\t";
  // Either the line over 998 bytes or the NUL is enough to select quoted-printable.
  m.plain_text = long_line + "\r\nnext\0line"s;
  const std::string text = build_mime_message(m).value();
  const json s = oracle(text);
  EXPECT_EQ(s["defects"], json::array());
  EXPECT_EQ(s["parts"][0]["cte"], "quoted-printable");
  // The input has no final line break, yet the parsed text ends in one: in a message of a single
  // part the builder's closing CR LF counts as content, whereas inside a multipart it belongs to
  // the boundary.
  EXPECT_TRUE(s["parts"][0]["text"] == long_line + "\nnext\0line\n"s) << "text changed on the way";
  EXPECT_LE(s["max_line"].get<int>(), 76);
}

TEST_F(MimeBuilderTest, EmbeddedMessageBecomesRfc822Part) {
  OutlookMessage inner = OutlookMessage::new_simple("carol@example.com", "dave@example.com", "Inner subject", "inner");
  inner.attachments.push_back(attachment("deep.bin", "application/octet-stream", 64));
  MailAttachment holder;
  holder.file_name = "Forwarded";
  // The holder carries no content of its own, only a name and the owned message; the builder
  // writes the message recursively and adds ".eml" to the name.
  holder.embedded_message = std::make_unique<OutlookMessage>(std::move(inner));
  MimeMessage m = base_record();
  m.attachments.push_back(std::move(holder));
  const json s = oracle(build_mime_message(m).value());
  EXPECT_EQ(s["defects"], json::array());
  EXPECT_EQ(s["structure"], "multipart/mixed(text/plain,message/rfc822)");
  EXPECT_EQ(s["parts"][1]["filename"], "Forwarded.eml");
  EXPECT_EQ(s["parts"][1]["inner_subject"], "Inner subject");
  EXPECT_EQ(s["parts"][1]["inner_structure"], "multipart/mixed(text/plain,application/octet-stream)");
}

TEST_F(MimeBuilderTest, MimePartsLeaveOutTheSignature) {
  MimeMessage m = base_record();
  m.attachments.push_back(attachment("SMIME.P7S", "application/pkcs7-signature", 40));
  m.attachments.push_back(attachment("doc.txt", "text/plain", 4));
  // The full message serves as the control: it does contain the signature part, so its absence
  // below comes from write_mime_parts.
  const std::string whole = build_mime_message(m).value();
  EXPECT_NE(whole.find("SMIME.P7S"), std::string::npos);
  const std::string parts = write_mime_parts(m).value();
  EXPECT_TRUE(parts.starts_with("Content-Type: multipart/mixed; boundary=\"--_=_Part_")) << parts;
  EXPECT_EQ(parts.find("SMIME.P7S"), std::string::npos);
  EXPECT_NE(parts.find("doc.txt"), std::string::npos);
}

// The bytes of `data` handed out in slices of the given lengths, cycled.
AttachmentData sliced(Binary data, std::vector<std::size_t> lengths) {
  // The size is read before the lambda's capture moves the bytes out of data.
  const std::uint64_t size = data.size();
  return AttachmentData::lazy(size, [data = std::move(data), lengths](const AttachmentData::SliceSink& sink) -> Result<void> {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      // With lengths 2 and 5, eight bytes arrive as 2, 5 and 1. The list must not be empty and its
      // lengths must be above zero, or the loop would not advance.
      const std::size_t n = std::min(lengths[i % lengths.size()], data.size() - at);
      // An error from the receiver ends the reading at once and is passed on.
      if (auto done = sink(std::span<const std::uint8_t>(data.data() + at, n)); !done) return done;
      at += n;
    }
    return {};
  });
}

TEST_F(MimeBuilderTest, AttachmentsReadInSlicesEncodeAsWhole) {
  // Slices that end inside base64 groups and inside lines, and lines that
  // end exactly at a slice end.
  const std::vector<std::vector<std::size_t>> cuts = {{1}, {2, 5}, {56, 57, 58}, {57}, {1000, 3}, {4096}};
  // A full line of 76 characters encodes 57 bytes, so slices of 57 end exactly at a line end, 56
  // and 58 fall on either side, and slices of 1 split the three-byte groups.
  for (const auto& lengths : cuts) {
    // 57 and 114 bytes fill whole lines, while 56 and 58 need padding.
    for (std::size_t size : {1u, 56u, 57u, 58u, 114u, 5000u}) {
      MimeMessage m = base_record();
      const Binary bytes = attachment("a.bin", "application/octet-stream", size).content.read_all().value();
      MailAttachment a = MailAttachment::create("a.bin", sliced(bytes, lengths), "application/octet-stream");
      m.attachments.push_back(std::move(a));
      const std::string text = build_mime_message(m).value();
      const std::size_t body = text.find("\r\n\r\n", text.find("filename=\"a.bin\"")) + 4;
      const std::size_t end = text.find("\r\n--", body);
      std::string encoded;
      for (std::size_t at = body; at < end;) {
        const std::size_t eol = text.find("\r\n", at);
        if (eol < end) EXPECT_LE(eol - at, 76u);
        // A line has to be full only if more encoded text follows its line end. For 58 bytes that
        // means 76 characters and then a last line of 4.
        if (eol + 2 < end) EXPECT_EQ(eol - at, 76u) << "only the last line is short";
        encoded.append(text, at, std::min(eol, end) - at);
        at = eol + 2;
      }
      EXPECT_EQ(base64_decode(encoded), bytes) << size << " bytes in slices of " << lengths[0];
    }
  }
}

TEST_F(MimeBuilderTest, AttachmentThatFailsToReadFailsTheMessage) {
  MimeMessage m = base_record();
  m.attachments.push_back(attachment("first.bin", "application/octet-stream", 10));
  m.attachments.push_back(MailAttachment::create(
      "broken.bin", AttachmentData::lazy(1 << 20, [](const AttachmentData::SliceSink& sink) -> Result<void> {
        // The reader delivers 1000 bytes of the announced 1048576 before it fails, so the error
        // arrives in the middle of an attachment already being encoded.
        const Binary half(1000, 0x41);
        if (auto done = sink(half); !done) return done;
        return fail(EngineError::invalid_data("block 0x40 failed its CRC check"));
      })));
  m.attachments.push_back(attachment("after.bin", "application/octet-stream", 10));
  auto text = build_mime_message(m);
  ASSERT_FALSE(text.has_value());
  // The reader's own message has to come through, so the caller learns why the data could not be
  // read.
  EXPECT_NE(text.error().render().find("failed its CRC check"), std::string::npos);
}

TEST_F(MimeBuilderTest, LengthIsCountedWithoutReadingAttachments) {
  // The sizes surround the 57-byte line, where a wrong count of padding or line ends would show,
  // and include empty content.
  for (std::size_t size : {0u, 1u, 56u, 57u, 58u, 100000u}) {
    MimeMessage m = base_record();
    m.html_text = "<p>hi <img src=\"cid:a@x\"></p>";
    // Counts the runs of the lazy reader, which holds it by reference, as does the copy of the
    // attachment stored in the message.
    int passes = 0;
    const Binary bytes = attachment("a.bin", "application/octet-stream", size).content.read_all().value();
    MailAttachment a = MailAttachment::create(
        "a.bin", AttachmentData::lazy(size, [&passes, bytes](const AttachmentData::SliceSink& sink) -> Result<void> {
          ++passes;
          return sink(bytes);
        }));
    a.properties[tags::kAttachContentId] = PropEntry{std::string("<a@x>"), tags::kAttachContentId};
    m.attachments.push_back(a);
    m.attachments.push_back(attachment("b.txt", "text/plain", size + 3));
    MimeWriteOptions options;
    // The shared seed gives the counting pass and both writes the same boundaries, without which
    // neither the lengths nor the bytes could be compared.
    options.boundary_seed = Guid{};
    const std::uint64_t counted = mime_message_length(m, options);
    // Has to be checked before the writes below, since those do run the reader.
    EXPECT_EQ(passes, 0) << "counting reads no attachment";
    // Leaves counts_only() at its default of false, so it receives the real text, attachments
    // included.
    class Text final : public MimeSink {
     public:
      void write(std::string_view t) override { text.append(t); }
      std::string text;
    } first, second;
    ASSERT_TRUE(write_mime_message(m, first, options));
    ASSERT_TRUE(write_mime_message(m, second, options));
    EXPECT_EQ(counted, first.text.size()) << size;
    EXPECT_EQ(first.text, second.text) << "one seed, one text";
  }
}

}  // namespace
}  // namespace qx

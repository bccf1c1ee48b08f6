/*
 * Checks how OutlookMessage turns loosely typed stored properties into the values callers see, and
 * how those values travel on into MimeMessage and duplicate_key. The cases build a message in
 * memory, mostly through with_props, then read it back through getters that must cope with
 * missing, empty or oddly typed properties. MailAttachment naming and copying and the parsing of
 * transport headers are pinned here too, since both feed the conversion to MIME. No case depends
 * on another or on outside data.
 */
#include "engine/mail_api/outlook_message.h"

#include <gtest/gtest.h>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/mime_message.h"

namespace qx {
namespace {

// Stores the pairs through set_prop in list order, with the value types exactly as written, so a
// case can plant a type that the getter does not expect, such as a string under a numeric tag.
OutlookMessage with_props(std::initializer_list<std::pair<PropTag, PropValue>> props) {
  OutlookMessage m;
  for (const auto& [tag, value] : props) m.set_prop(tag, value);
  return m;
}

// Copies char by char without a terminator, so an escape such as \xC3 arrives as the single byte
// 0xC3.
Binary bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(OutlookMessage, StringPropFallsBackThroughBothStringTypes) {
  // 0x0037001E is the subject under the 8-bit string type. The empty value under kSubject must not
  // count as found, or the lookup would stop there and return "".
  auto m = with_props({{tags::kSubject, std::string()}, {0x0037001E, std::string("Hello")}});
  EXPECT_EQ(m.subject(), "Hello");
  EXPECT_FALSE(m.string_prop(tags::kSenderName).has_value());
}

TEST(OutlookMessage, SubjectDropsPrefixMarkerAndLeadingControls) {
  // The space after the marker goes as well, while trailing space stays: "\x02\x03  Hi " loses two
  // control characters and two spaces and keeps its last one. A subject made up of just the marker
  // ends up empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x01\x01 Re: x", "Re: x"},
      // The length character after the marker never leaks, whatever its value.
      {"\x01\x05RE: Hello", "RE: Hello"},
      {"\x01\x04", ""},
      {"\x02\x03  Hi ", "Hi "},
      {"Plain", "Plain"},
  };
  for (const auto& [stored, shown] : cases) {
    auto m = with_props({{tags::kSubject, std::string(stored)}});
    EXPECT_EQ(m.subject(), shown) << stored;
  }
}

TEST(OutlookMessage, RecipientLinesJoinByTypeOrFallBackToDisplayProperties) {
  OutlookMessage m = with_props({{tags::kDisplayCc, std::string("stored cc")}, {tags::kDisplayTo, std::string("x")}});
  EXPECT_EQ(m.cc_line(), "stored cc");
  m.recipients.push_back(MailRecipient::create("a@x", "A", 2));
  m.recipients.push_back(MailRecipient::create("b@x", "", 2));
  m.recipients.push_back(MailRecipient::create("t@x", "T", 1));
  // Once recipients of type 2 exist they replace the stored "stored cc". They join in insertion
  // order, and the second one shows its address because its name is empty.
  EXPECT_EQ(m.cc_line(), "A; b@x");
  EXPECT_EQ(m.to_line(), "T");
  // With no type 3 recipient and no stored display property the line is empty, not an error.
  EXPECT_EQ(m.bcc_line(), "");
}

TEST(OutlookMessage, ImportanceAndFlags) {
  // Importance runs from 0 to 2. The out-of-range 5 becomes the normal value 1, as does a missing
  // property, and the text "2" is read as a number.
  const std::pair<PropValue, std::int32_t> importance[] = {
      {std::int32_t{5}, 1}, {std::int32_t{0}, 0}, {std::string("2"), 2}, {std::int32_t{2}, 2}};
  for (const auto& [stored, expected] : importance)
    EXPECT_EQ(with_props({{tags::kImportance, stored}}).importance(), expected);
  EXPECT_EQ(OutlookMessage{}.importance(), 1);

  OutlookMessage m;
  m.attachments.push_back(MailAttachment::create("a.txt", bytes("x")));
  // Bit 0x10 is derived from the attachment list although no flags are stored. Stored flags are
  // combined with it, not replaced: 1 | 0x10 gives 0x11, which is 17 in decimal.
  EXPECT_EQ(m.message_flags(), 0x10);
  m.set_prop(tags::kMessageFlags, std::int32_t{1});
  EXPECT_EQ(m.message_flags(), 0x11);
  EXPECT_EQ(MailApiMessageFlags{0x11}.to_string(), "MailApiMessageFlags(17)");
}

TEST(OutlookMessage, EntryIdText) {
  // 24 bytes is a multiple of three, so Base64 gives 24 / 3 * 4 = 32 characters and needs no '='
  // padding.
  Binary id(24, 0xAB);
  OutlookMessage m;
  m.set_entry_id(id);
  EXPECT_EQ(m.entry_id_text().size(), 32u);
  EXPECT_EQ(m.entry_id_text().find('='), std::string::npos);

  std::string hex;
  for (int i = 0; i < 24; ++i) hex += "ab";
  // The same id stored as 48 hex digits must give the same text as the binary form, so both
  // compare equal as keys.
  auto from_hex = with_props({{tags::kEntryId, hex}});
  EXPECT_EQ(from_hex.entry_id_text(), m.entry_id_text());

  // '=' is not a hex digit, so this text is passed through unchanged.
  auto padded = with_props({{tags::kEntryId, std::string("AAAA=")}});
  EXPECT_EQ(padded.entry_id_text(), "AAAA=");
  m.set_entry_id({});
  EXPECT_EQ(m.entry_id_text(), "");
}

TEST(OutlookMessage, ItemKindFromClassPrefix) {
  // Matching ignores case and allows further dotted parts after the known class. A bare "IPM" and
  // a missing class both count as mail.
  const std::pair<std::string_view, OlmItemKind> cases[] = {
      {"IPM.Contact.Custom", OlmItemKind::Contact},   {"ipm.STICKYNOTE", OlmItemKind::Note},
      {"IPM.DistList", OlmItemKind::DistributionList}, {"IPM", OlmItemKind::Mail},
      {"IPM.Schedule.Meeting.Request", OlmItemKind::Appointment}, {"IPM.Activity", OlmItemKind::Note},
      {"IPM.Task", OlmItemKind::Task},
  };
  for (const auto& [cls, kind] : cases)
    EXPECT_EQ(with_props({{tags::kMessageClass, std::string(cls)}}).olm_item_kind(), kind) << cls;
  EXPECT_EQ(OutlookMessage{}.olm_item_kind(), OlmItemKind::Mail);
}

TEST(OutlookMessage, NewSimple) {
  auto none = OutlookMessage::new_simple("me@x", "  ", "S", "B");
  EXPECT_TRUE(none.recipients.empty());
  EXPECT_EQ(none.message_class(), "IPM.Note");
  EXPECT_EQ(none.sender_name(), "me@x");
  EXPECT_TRUE(none.delivery_time().has_value());

  // The recipient text is not split at ';': it becomes one recipient of type 1 holding the whole
  // string. Blank text, as above, adds none.
  auto one = OutlookMessage::new_simple("me@x", "a@x; b@x", "S", "B");
  ASSERT_EQ(one.recipients.size(), 1u);
  EXPECT_EQ(one.recipients[0].email_address, "a@x; b@x");
  EXPECT_EQ(one.recipients[0].recipient_type, 1);
}

TEST(OutlookMessage, HtmlSetterAndGetter) {
  OutlookMessage m;
  // An empty body and no body are different states: empty bytes keep the property in place, while
  // nullopt removes it.
  m.set_html_body(Binary{});
  ASSERT_TRUE(m.properties.contains(tags::kHtml));
  EXPECT_EQ(m.html_body(), "");
  m.set_html_body(std::nullopt);
  EXPECT_FALSE(m.properties.contains(tags::kHtml));
}

// The reader stores the HTML it decoded as UTF-8; reading it back in the
// item's legacy code page would turn "é" into "Ã©".
TEST(OutlookMessage, DecodedHtmlIsNotDecodedTwice) {
  auto m = with_props({{tags::kInternetCpid, std::int32_t{1252}}});
  m.set_html_body(bytes("<p>caf\xC3\xA9</p>"));
  EXPECT_EQ(m.html_body(), "<p>caf\xC3\xA9</p>");
  // Raw legacy bytes still decode by the code page.
  m.set_html_body(Binary{'<', 'p', '>', 0xE9, '<', '/', 'p', '>'});
  // 0xE9 would open a three-byte UTF-8 sequence, but '<' cannot continue it. The bytes are
  // therefore not UTF-8, and code page 1252 turns 0xE9 into U+00E9, which is C3 A9.
  EXPECT_EQ(m.html_body(), "<p>\xC3\xA9</p>");
}

TEST(OutlookMessage, BodyTextDecodesEightBitBytesInTheCodePage) {
  // The same byte is "é" in 1252, so the Cyrillic result shows that the item's own code page was
  // used.
  auto m = with_props({{tags::kBody8, Binary{0xE9}}, {tags::kInternetCpid, std::int32_t{1251}}});
  EXPECT_EQ(m.body_text(), "\xD0\xB9");  // U+0439
}

TEST(OutlookMessage, F64Prop) {
  // Text is parsed with trailing space allowed. A value that is present but cannot be converted
  // gives 0.0, and just a missing property gives nullopt, so callers can tell the two apart.
  EXPECT_EQ(with_props({{0x80000102, std::string("12.5 ")}}).f64_prop(0x80000102), 12.5);
  EXPECT_EQ(with_props({{0x80000102, std::string("abc")}}).f64_prop(0x80000102), 0.0);
  EXPECT_EQ(with_props({{0x80000102, std::uint32_t{7}}}).f64_prop(0x80000102), 0.0);
  EXPECT_EQ(with_props({{0x80000102, std::int32_t{7}}}).f64_prop(0x80000102), 7.0);
  EXPECT_FALSE(OutlookMessage{}.f64_prop(0x80000102).has_value());
}

TEST(OutlookMessage, TimeSettersStoreFiletimeAndAbsentStoresZero) {
  OutlookMessage m;
  m.set_submit_time(DateTime{0, 100});
  // FILETIME counts 100 ns ticks from 1601. The Unix epoch is tick 116444736000000000, and the 100
  // nanoseconds add one more.
  EXPECT_EQ(m.properties.at(tags::kClientSubmitTime).value, PropValue(std::int64_t{116444736000000001}));
  EXPECT_EQ(m.submit_time(), (DateTime{0, 100}));
  m.set_submit_time(std::nullopt);
  // Clearing keeps the property with the value 0, which the getter must read as no time instead of
  // as the year 1601.
  EXPECT_EQ(m.properties.at(tags::kClientSubmitTime).value, PropValue(std::int64_t{0}));
  EXPECT_FALSE(m.submit_time().has_value());
}

TEST(MailAttachment, NameParts) {
  struct Case {
    std::string_view name, file_name, extension;
  };
  // Both slash styles separate directories, and the extension starts at the last dot unless that
  // dot opens the name. When nothing usable follows the last separator, as in "dir/" or "a/b/..",
  // the input is kept whole as the name.
  const Case cases[] = {
      {"C:\\Users\\a\\report.final.PDF", "report.final.PDF", ".PDF"},
      {"dir/photo.jpg", "photo.jpg", ".jpg"},
      {".hidden", ".hidden", ""},
      {"name.", "name.", "."},
      {"noext", "noext", ""},
      {"", "", ""},
      {"a/b/..", "a/b/..", ""},
      {"C:", "C:", ""},
      {"dir/", "dir/", ""},
  };
  for (const Case& c : cases) {
    auto a = MailAttachment::create(c.name, {});
    EXPECT_EQ(a.file_name, c.file_name) << c.name;
    EXPECT_EQ(a.display_name, c.file_name) << c.name;
    EXPECT_EQ(a.extension, c.extension) << c.name;
    EXPECT_EQ(a.mime_type, "application/octet-stream");
  }
  // An explicitly empty type is kept; the octet-stream default applies when the argument is left
  // out.
  EXPECT_EQ(MailAttachment::create("x.bin", {}, "").mime_type, "");
}

TEST(MailAttachment, CopiesEmbeddedMessagesDeeply) {
  MailAttachment a = MailAttachment::create("inner", {});
  a.embedded_message = std::make_unique<OutlookMessage>(OutlookMessage::new_simple("s@x", "r@x", "Inner", "body"));
  MailAttachment b = a;
  ASSERT_TRUE(b.is_embedded_message());
  // Distinct pointers with equal messages show that the copy owns its own message and that ==
  // compares contents, not addresses.
  EXPECT_NE(b.embedded_message.get(), a.embedded_message.get());
  EXPECT_EQ(a, b);
  b.embedded_message->set_subject("Changed");
  EXPECT_EQ(a.embedded_message->subject(), "Inner");
  EXPECT_NE(a, b);
}

TEST(TransportHeaders, UnfoldsValidatesAndStopsAtTheBody) {
  std::map<std::string, std::string> headers;
  // A later X-Tag replaces the earlier one, and its folded line joins the value although it
  // contains a colon. The lone \r after "X-Bare:" is no line break, so "Injected" must not become
  // a header of its own.
  parse_transport_headers(
      "Subject: a\r\nX-Tag: 1\r\nX-Tag: 2\r\n\tcont: yes\r\nno colon here\r\n: empty name\r\n"
      "Bad Name: spaces\r\nReceived: from a\r\n  by b\r\nX-Bare:\rInjected: yes\r\n\r\nBody-Line: not a header\r\n",
      headers);
  const std::map<std::string, std::string> expected = {
      {"Received", "from a  by b"},
      {"Subject", "a"},
      {"X-Bare", "Injected: yes"},
      {"X-Tag", "2\tcont: yes"},
  };
  EXPECT_EQ(headers, expected);
  // A CR or LF left in a name or value would start a new line once the header is written out
  // again.
  for (const auto& [name, value] : headers) {
    EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(MimeMessage, FromOutlookMessage) {
  OutlookMessage m = with_props({
      {tags::kSenderEmail, std::string("s@x")},
      {tags::kSentRepresentingName, std::string("Sender")},
      {tags::kSubject, std::string("\x01\x04RE: hi")},
      {tags::kBody, std::string("plain")},
      {tags::kInternetMessageId8, std::string("<id@x>")},
      {tags::kTransportHeaders, std::string("X-A: 1\r\n")},
  });
  m.set_html_body(bytes("<b>x</b>"));
  m.set_submit_time(DateTime{1000, 0});
  // Types 1, 2 and 3 fill to, cc and bcc; the type 0 recipient must appear in none of them.
  m.recipients = {MailRecipient::create("t@x", "T", 1), MailRecipient::create("c@x", "C", 2),
                  MailRecipient::create("b@x", "B", 3), MailRecipient::create("o@x", "O", 0)};
  m.attachments.push_back(MailAttachment::create("f.txt", bytes("data")));
  m.signed_content = "signed";

  MimeMessage mime = m.to_mime_message();
  EXPECT_EQ(mime.from_address, "s@x");
  EXPECT_EQ(mime.from_name, "Sender");
  EXPECT_EQ(mime.subject, "RE: hi");
  EXPECT_EQ(mime.plain_text, "plain");
  EXPECT_EQ(mime.html_text, "<b>x</b>");
  EXPECT_TRUE(mime.has_html);
  EXPECT_EQ(mime.message_id, "<id@x>");
  EXPECT_EQ(mime.to, (std::vector<MailAddressPair>{{"t@x", "T"}}));
  EXPECT_EQ(mime.cc, (std::vector<MailAddressPair>{{"c@x", "C"}}));
  EXPECT_EQ(mime.bcc, (std::vector<MailAddressPair>{{"b@x", "B"}}));
  // Without a delivery time the submit time dates the message.
  EXPECT_EQ(mime.date, (DateTime{1000, 0}));
  ASSERT_EQ(mime.attachments.size(), 1u);
  EXPECT_EQ(mime.attachments[0].content, bytes("data"));
  EXPECT_EQ(mime.signed_content, "signed");
  EXPECT_EQ(mime.extra_headers, (std::map<std::string, std::string>{{"X-A", "1"}}));
  // The signed content is carried over by to_mime_message, while from_outlook_message called
  // directly leaves it unset.
  EXPECT_FALSE(MimeMessage::from_outlook_message(m).signed_content.has_value());
}

TEST(MimeMessage, UndatedItemGetsNoInventedDate) {
  OutlookMessage m = with_props({{tags::kSubject, std::string("no date")}});
  EXPECT_FALSE(MimeMessage::from_outlook_message(m).date.has_value());
  EXPECT_EQ(MimeMessage::from_outlook_message(m).message_id, "");

  MimeMessage fresh = MimeMessage::create();
  EXPECT_TRUE(fresh.date.has_value());
  // The id has 32 generated characters between '<' and the '@', and a second call must produce
  // different ones.
  EXPECT_EQ(fresh.message_id.size(), std::string("<@qx.local>").size() + 32);
  EXPECT_NE(fresh.message_id, MimeMessage::create().message_id);
}

TEST(DuplicateKey, ItemsWithoutMessageIdDoNotCollide) {
  auto contact = [](std::string_view body) {
    return with_props({{tags::kMessageClass, std::string("IPM.Contact")},
                       {tags::kSubject, std::string("John Smith")},
                       {tags::kBody, std::string(body)}});
  };
  // Without a message id the key has to draw on the content: body, message class and creation time
  // each change it, while identical items still match.
  EXPECT_NE(contact("works at A").duplicate_key(), contact("works at B").duplicate_key());
  EXPECT_EQ(contact("same").duplicate_key(), contact("same").duplicate_key());

  auto task = with_props({{tags::kMessageClass, std::string("IPM.Task")}, {tags::kSubject, std::string("John Smith")},
                          {tags::kBody, std::string("same")}});
  EXPECT_NE(task.duplicate_key(), contact("same").duplicate_key());

  auto created_at = [&](std::int64_t seconds) {
    OutlookMessage m = contact("same");
    m.set_creation_time(DateTime{seconds, 0});
    return m.duplicate_key();
  };
  EXPECT_NE(created_at(1), created_at(2));

  auto mail = [](std::string_view body) {
    return with_props({{tags::kInternetMessageId, std::string("<a@b>")}, {tags::kBody, std::string(body)}});
  };
  // A message id is the whole key, so copies of one mail match even when their bodies differ.
  EXPECT_EQ(mail("x").duplicate_key(), "<a@b>");
  EXPECT_EQ(mail("x").duplicate_key(), mail("y").duplicate_key());
}

}  // namespace
}  // namespace qx

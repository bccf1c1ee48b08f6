/*
 * Checks the OLM record writers, the path and name mapping, the XML text helpers and the category
 * colours against expected text. Items are built in memory; e-mail and calendar tests also open a
 * Zip64Writer on a file in the temporary directory, because those writers need a sink for
 * attachments. Where a record may fall back to the current time, a fixed clock makes the output
 * repeatable. The full e-mail and task records are compared as whole strings, so a change of
 * element order, indentation or fallback shows up there first.
 */
#include "engine/olm/records.h"

#include <gtest/gtest.h>

#include "engine/common/clock.h"
#include "engine/olm/category.h"
#include "engine/olm/xml_text.h"

namespace qx {
namespace {

// The tag is stored inside the entry as well as being the map key, so tests pass the same tag to
// both.
PropEntry text_entry(PropTag tag, std::string text) { return PropEntry{PropValue(std::move(text)), tag}; }

TEST(OlmRecords, FolderPathsMapIntoThePackage) {
  // Pairs of input and expected path. They cover the added prefix, prefixes already present in
  // other letter case, dropped segments, the Inbox default, removed and masked characters, and the
  // cut from 250 to 200 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"Inbox", "Local/com.microsoft.__Messages/Inbox"},
      {"Projects\\Alpha", "Local/com.microsoft.__Messages/Projects/Alpha"},
      {"Local/Sent Items", "Local/com.microsoft.__Messages/Sent Items"},
      {"accounts/x/com.microsoft.__messages/y", "accounts/x/com.microsoft.__messages/y"},
      {"Local/com.microsoft.__Messages/Inbox", "Local/com.microsoft.__Messages/Inbox"},
      {" . /Inbox/../Sub ", "Local/com.microsoft.__Messages/Inbox/Sub"},
      {"", "Local/com.microsoft.__Messages/Inbox"},
      {"com.microsoft.__Messages/A", "Local/com.microsoft.__Messages/A"},
      {"Local", "Local/com.microsoft.__Messages/Local"},
      {"a\x01" "b/\x7F", "Local/com.microsoft.__Messages/ab"},
      {"rtl\u202Ext\u0085", "Local/com.microsoft.__Messages/rtl_xt_"},
      {std::string(250, 'f'), "Local/com.microsoft.__Messages/" + std::string(200, 'f')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(olm_folder_path(in), out) << in;
  // The trailing U+2069 becomes "_" too, and each override is replaced as one character, not as
  // three bytes.
  EXPECT_EQ(olm_attachment_file_name("rtl\u202Egnp.exe\u2069"), "rtl_gnp.exe_");
}

// Stripping and escaping are separate steps: the first removes what XML 1.0 cannot hold, the
// second keeps every character and rewrites the special ones.
TEST(OlmRecords, ValuesLoseWhatXmlCannotCarryAndAreEscaped) {
  // Tab, carriage return and line feed survive because XML allows them; the other control
  // characters do not.
  EXPECT_EQ(strip_xml_control_chars("a\x07" "b\x1B" "c\td\r\ne"), "abc\td\r\ne");
  EXPECT_EQ(strip_xml_control_chars("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "xyz");          // U+FFFE, U+FFFF
  EXPECT_EQ(strip_xml_control_chars("ok\xC3\xA9\xFF\xC3(\xED\xA0\x80!"), "ok\xC3\xA9(!");  // invalid UTF-8
  // A four-byte character is valid and must come through unchanged, in contrast to the broken
  // sequences above.
  EXPECT_EQ(strip_xml_control_chars("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // Quotes stay as they are in element text and are escaped only in attribute values, as the next
  // check shows.
  EXPECT_EQ(xml_escape_text("</email>&<x> \"q\" 'a'"), "&lt;/email&gt;&amp;&lt;x&gt; \"q\" 'a'");
  EXPECT_EQ(xml_escape_attr("\"q\" 'a' <&>"), "&quot;q&quot; &apos;a&apos; &lt;&amp;&gt;");
  // The second field of DateTime does not reach the text. A time before 1970 counts backwards, so
  // -1 is the last second of 1969.
  EXPECT_EQ(olm_date_text(DateTime{1709647629, 5}), "2024-03-05T14:07:09");
  EXPECT_EQ(olm_date_text(DateTime{-1, 0}), "1969-12-31T23:59:59");
}

TEST(OlmRecords, EmailRecordText) {
  // The clock stands at a different time than the delivery time below, so a date wrongly taken
  // from the clock would break the comparison.
  FixedClockForTesting clock(DateTime{1709647629, 0});
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "email.zip";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  Zip64Writer zip(std::move(*file));
  // Starts at 1, which gives the prefix 00001_ in the expected attachment path. The sink holds
  // references, so this counter and the writer must outlive the call.
  std::uint64_t next_attachment = 1;
  OutlookMessage m;
  m.set_subject("A <b> & c");
  m.set_body_text("line\x07one");
  m.set_sender_email("alice@example.com");
  // The only time the item is given; the expected record repeats it as sent, received and modified
  // time.
  m.set_delivery_time(DateTime{1700000000, 0});
  // A value outside 0 to 2, expected to come out as priority "1".
  m.properties[0x00170003] = PropEntry{PropValue(std::int32_t{5}), 0x00170003};
  // RED repeats Red in other letters and one piece is blank, so three categories remain, in their
  // first spelling.
  m.properties[0x3A0B001F] = text_entry(0x3A0B001F, "Red; blue,RED , ,Green");
  // The empty name makes the address appear as the name. The next recipient has a type other than
  // SMTP, and quotes in its name that must be escaped in the attribute.
  m.recipients.push_back(MailRecipient::create("bob@example.com", "", 1));
  m.recipients.push_back(MailRecipient{"Ex \"User\"", "/o=x/cn=y", "EX", 2});
  // The record keeps this name as it is, while the stored member has "_" in place of ":" and "?".
  m.attachments.push_back(MailAttachment::create("report:final?.pdf", Binary{1, 2, 3}, "application/pdf"));
  auto xml = write_olm_email({zip, next_attachment}, m, "Local/com.microsoft.__Messages/Inbox");
  ASSERT_TRUE(xml.has_value());
  // Also pins what is absent: no HTML body, no message id and no line break after the closing root
  // tag.
  EXPECT_EQ(*xml,
            "<emails>\n"
            "  <email>\n"
            "    <OPFMessageCopySubject>A &lt;b&gt; &amp; c</OPFMessageCopySubject>\n"
            "    <OPFMessageCopyBody>lineone</OPFMessageCopyBody>\n"
            "    <OPFMessageGetHasHTML>0</OPFMessageGetHasHTML>\n"
            "    <OPFMessageCopySentTime>2023-11-14T22:13:20</OPFMessageCopySentTime>\n"
            "    <OPFMessageCopyReceivedTime>2023-11-14T22:13:20</OPFMessageCopyReceivedTime>\n"
            "    <OPFMessageCopyModDate>2023-11-14T22:13:20</OPFMessageCopyModDate>\n"
            "    <OPFMessageGetIsRead>0</OPFMessageGetIsRead>\n"
            "    <OPFMessageGetPriority>1</OPFMessageGetPriority>\n"
            "    <OPFMessageCopyMessageClass>IPM.Note</OPFMessageCopyMessageClass>\n"
            "    <OPFMessageCopyFromAddresses>\n"
            "      <emailAddress OPFContactEmailAddressAddress=\"alice@example.com\" OPFContactEmailAddressName=\"alice@example.com\" OPFContactEmailAddressType=\"1\" />\n"
            "    </OPFMessageCopyFromAddresses>\n"
            "    <OPFMessageCopySenderAddress>\n"
            "      <emailAddress OPFContactEmailAddressAddress=\"alice@example.com\" OPFContactEmailAddressName=\"alice@example.com\" OPFContactEmailAddressType=\"1\" />\n"
            "    </OPFMessageCopySenderAddress>\n"
            "    <OPFMessageCopyToAddresses>\n"
            "      <emailAddress OPFContactEmailAddressAddress=\"bob@example.com\" OPFContactEmailAddressName=\"bob@example.com\" OPFContactEmailAddressType=\"1\" />\n"
            "    </OPFMessageCopyToAddresses>\n"
            "    <OPFMessageCopyCCAddresses>\n"
            "      <emailAddress OPFContactEmailAddressAddress=\"/o=x/cn=y\" OPFContactEmailAddressName=\"Ex &quot;User&quot;\" OPFContactEmailAddressType=\"2\" />\n"
            "    </OPFMessageCopyCCAddresses>\n"
            "    <OPFMessageCopyAttachmentList>\n"
            "      <messageAttachment OPFAttachmentName=\"report:final?.pdf\" OPFAttachmentContentType=\"application/pdf\" OPFAttachmentContentExtension=\".pdf\" OPFAttachmentContentFileSize=\"3\" OPFAttachmentURL=\"Local/com.microsoft.__Messages/Inbox/com.microsoft.__Attachments/00001_report_final_.pdf\" />\n"
            "    </OPFMessageCopyAttachmentList>\n"
            "    <OPFMessageCopyCategories>\n"
            "      <category OPFCategoryCopyName=\"Red\" />\n"
            "      <category OPFCategoryCopyName=\"blue\" />\n"
            "      <category OPFCategoryCopyName=\"Green\" />\n"
            "    </OPFMessageCopyCategories>\n"
            "  </email>\n"
            "</emails>");
  // One attachment was stored, so the shared counter moved on by exactly one.
  EXPECT_EQ(next_attachment, 2u);
}

// People of an Exchange mailbox go into the package by their SMTP addresses.
TEST(OlmRecords, ExchangePeopleByTheirSmtpAddresses) {
  // The file name differs from those of the other tests, so tests running at the same time do not
  // write to one file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "exchange_email.zip";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  Zip64Writer zip(std::move(*file));
  std::uint64_t next_attachment = 1;
  OutlookMessage m;
  m.set_sender_email("/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ADMIN");
  m.set_sender_name("Admin");
  // write_olm_email looks at another property first, which is not set here, so this address has to
  // arrive through sender_email().
  m.set_prop(0x5D01001F, std::string("admin@org.example"));
  MailRecipient ann{"Ann", "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ANN", "EX", 1};
  // The recipient keeps its EX address and type; internet_recipients() has to put the SMTP address
  // in their place, which also turns the written type into "1".
  ann.smtp_address = "ann@org.example";
  m.recipients = {ann};
  auto xml = write_olm_email({zip, next_attachment}, m, "Local/com.microsoft.__Messages/Inbox");
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<OPFMessageCopyFromAddresses>\n      <emailAddress OPFContactEmailAddressAddress=\"admin@org.example\" "
                      "OPFContactEmailAddressName=\"Admin\""),
            std::string::npos)
      << *xml;
  EXPECT_NE(xml->find("<OPFMessageCopyToAddresses>\n      <emailAddress OPFContactEmailAddressAddress=\"ann@org.example\" "
                      "OPFContactEmailAddressName=\"Ann\" OPFContactEmailAddressType=\"1\""),
            std::string::npos)
      << *xml;
  // Searches the whole record, so an Exchange address left in any element would fail the test.
  EXPECT_EQ(xml->find("/O=ORG"), std::string::npos) << *xml;
  (void)zip.close();
  // Removed after the writer is closed, since some platforms refuse to delete a file that is still
  // open.
  std::filesystem::remove(path);
}

TEST(OlmRecords, CalendarTaskNoteAndContactRecords) {
  // Needed by the task and the note, whose expected times below are this very instant.
  FixedClockForTesting clock(DateTime{1709647629, 0});
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "other.zip";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  Zip64Writer zip(std::move(*file));
  std::uint64_t next_attachment = 1;

  OutlookMessage appointment;
  appointment.set_message_class("IPM.Appointment");
  appointment.set_subject("Standup");
  // Only a start is given, so the reminder checked below comes from what appointment_details fills
  // in.
  appointment.properties[0x820D0040] = PropEntry{PropValue(DateTime{1709650800, 0}), 0x820D0040};
  appointment.properties[0x3A0B001F] = text_entry(0x3A0B001F, "Blue;Green");
  appointment.recipients.push_back(MailRecipient::create("a@x.org", "A", 3));
  auto event = write_olm_calendar_event({zip, next_attachment}, appointment, "Local/com.microsoft.__Messages/Cal");
  ASSERT_TRUE(event.has_value());
  EXPECT_NE(event->find("<OPFCalendarEventCopyStartTime>2024-03-05T15:00:00<"), std::string::npos);
  EXPECT_NE(event->find("<OPFCalendarEventGetHasReminder>1<"), std::string::npos);
  // 15 minutes before the start: 1709650800 - 900 seconds is 14:45.
  EXPECT_NE(event->find("<OPFCalendarEventCopyReminderTime>2024-03-05T14:45:00<"), std::string::npos);
  // The item has no HTML body, and a calendar event then omits the flag instead of writing "0".
  EXPECT_EQ(event->find("HasHTML"), std::string::npos);
  EXPECT_NE(event->find("OPFContactEmailAddressType=\"1\""), std::string::npos);
  EXPECT_NE(event->find("<OPFCalendarEventCopyPrimaryCategory OPFCategoryCopyName=\"Blue\" />"), std::string::npos);
  // The event carries its primary category alone, so the second one must not show up.
  EXPECT_EQ(event->find("Green"), std::string::npos);

  OutlookMessage task;
  task.set_message_class("IPM.Task");
  task.set_subject("Do it");
  // With just a subject set, the note and the optional dates are left out, the priority is the
  // default 1 and the modification date is the clock's.
  EXPECT_EQ(write_olm_task(task),
            "<tasks>\n  <task>\n    <OPFTaskCopyName>Do it</OPFTaskCopyName>\n"
            "    <OPFTaskGetPriority>1</OPFTaskGetPriority>\n"
            "    <OPFTaskCopyModDate>2024-03-05T14:07:09</OPFTaskCopyModDate>\n  </task>\n</tasks>");

  OutlookMessage note;
  note.set_message_class("IPM.StickyNote");
  note.set_subject("Remember");
  const std::string note_xml = write_olm_note(note);
  // No time is set on the note, so both dates come from the fixed clock.
  EXPECT_NE(note_xml.find("<OPFNoteCopyCreationDate>2024-03-05T14:07:09<"), std::string::npos);
  EXPECT_NE(note_xml.find("<OPFNoteCopyModDate>2024-03-05T14:07:09<"), std::string::npos);

  OutlookMessage contact;
  contact.set_message_class("IPM.Contact");
  contact.set_subject("Jane Roe");
  // No e-mail slot is filled, so this address must become the default one, named after the
  // contact's subject.
  contact.set_sender_email("jane@example.com");
  const std::string contact_xml = write_olm_contact(contact);
  EXPECT_NE(contact_xml.find("<OPFContactCopyDisplayName>Jane Roe<"), std::string::npos);
  EXPECT_NE(contact_xml.find("<OPFContactCopyDefaultEmailAddress>jane@example.com<"), std::string::npos);
  EXPECT_NE(contact_xml.find("OPFContactEmailAddressName=\"Jane Roe\" OPFContactEmailAddressType=\"1\""),
            std::string::npos);
}

TEST(OlmCategories, ColoursAndFileText) {
  // Empty text gives black, not the grey of unreadable colours. "#1AF" doubles its digits, so 1
  // becomes 0x11, 17/255 or 0.066667. "#80FF0000" loses its first byte, the alpha. In "r:0.5
  // g=0,25 b:2", "=" and a decimal comma are accepted, 0.5 is rounded to 128/255 or 0.501961, and
  // 2 is held at 1. A wrong digit and an unlisted name both give grey.
  const std::pair<std::string, std::string> cases[] = {
      {"", "r:0.000000 g:0.000000 b:0.000000"},
      {"red", "r:0.898039 g:0.223529 b:0.207843"},
      {"#1AF", "r:0.066667 g:0.666667 b:1.000000"},
      {"#80FF0000", "r:1.000000 g:0.000000 b:0.000000"},
      {"r:0.5 g=0,25 b:2", "r:0.501961 g:0.250980 b:1.000000"},
      {"#12345G", "r:0.500000 g:0.500000 b:0.500000"},
      {"teal", "r:0.500000 g:0.500000 b:0.500000"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(olm_category_color(in), out) << in;
  // The name loses its control character and is escaped as an attribute, while the colour name is
  // converted to fractions: the red part 0.117647 is 30/255.
  EXPECT_EQ(olm_categories_xml({{"A\"&\x01", "blue"}}),
            "<categories>\n  <category OPFCategoryCopyName=\"A&quot;&amp;\" "
            "OPFCategoryCopyBackgroundColor=\"r:0.117647 g:0.533333 b:0.898039\" />\n</categories>");
}

}  // namespace
}  // namespace qx

// Exports say what the mail said: items of an Exchange mailbox written into
// a PST by this project's writer, exported on every road and read back by
// readers this project did not write (python's email and mailbox,
// python3-icalendar, python3-vobject, pdftotext, python's csv).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/mail_api/items.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_test_support.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;

// Five made-up items go through a real PST and out again, so each expectation compares what a
// reader sees with what a builder function put in. The builders share one sender helper and one
// date helper, and the fixture writes their items into three folders, closes the file, and opens
// it as the archive that the tests export. A test picks a format, exports into a folder of that
// format, and has the result parsed by a Python script or reads it as text or CSV rows. Messages
// are then found by subject, so the five subjects must stay distinct.
constexpr std::int64_t kSeptember2011 = 1316487420;
constexpr std::string_view kAdminDn =
    "/O=HOME ORGANIZATION/OU=EXCHANGE ADMINISTRATIVE GROUP (FYDIBOHF23SPDLT)/CN=RECIPIENTS/CN=ADMINISTRATOR";
// Chinese and ASCII together: a mail header can carry this as pure ASCII only in encoded form,
// which the mail test checks. It is also the key by which the mail, text and CSV tests find the
// sent message.
const std::string kSubject = "季度报告 first results";
// In UTF-8 this is 10 + 30 + 51 = 91 octets, over the 75 allowed on a calendar line. After a plain
// "LOCATION:" (9 octets) the first line has room for 66: 40 of ASCII and the room name, then 26,
// which is eight 3-octet characters and two octets of a ninth. A fold by octet count alone would
// cut that character, so changing the number of x's can weaken the test.
const std::string kLongLocation = "会议室 " + std::string(30, 'x') + "，北京市海淀区中关村大街一号楼三层";
// The To line is the one place where the second recipient's internet address exists; the mail test
// expects it in the export, so removing it here breaks that expectation.
const std::string kHeaders =
    "Received: from mail.home.example by mail.home.example\r\n"
    "From: Administrator <administrator@home.example>\r\n"
    "To: Ann Lee <ann@home.example>, Bob Ray <bob@home.example>\r\n"
    "Subject: =?utf-8?b?5a2j5bqm5oql5ZGKIGZpcnN0IHJlc3VsdHM=?=\r\n\r\n";

// The address is a distinguished name ending in the given cn, not an internet address. Types
// follow MAPI: 1 is To, 2 is Cc, 3 is Bcc. With smtp left empty, the item itself offers no
// internet address for this person.
MailRecipient exchange_recipient(std::string_view name, std::string_view cn, std::int32_t type,
                                 std::string smtp = {}) {
  MailRecipient r = MailRecipient::create("/O=HOME ORGANIZATION/OU=EXCHANGE/CN=RECIPIENTS/CN=" + std::string(cn), name,
                                          type);
  r.address_type = "EX";
  r.smtp_address = std::move(smtp);
  return r;
}

// Common base of all the items. Both times are set to the same second, so no expectation depends
// on which of the two an export picks.
OutlookMessage dated(std::string subject, std::string body) {
  OutlookMessage m = OutlookMessage::new_simple("", "", std::move(subject), std::move(body));
  // The sender properties are removed, not left as empty text, so an item has a sender only where
  // its builder adds one afterwards.
  m.remove_prop(tags::kSenderEmail);
  m.remove_prop(tags::kSenderName);
  m.set_delivery_time(DateTime{kSeptember2011, 0});
  m.set_submit_time(DateTime{kSeptember2011, 0});
  return m;
}

// Gives the sender in both forms. The distinguished name sits in the ordinary address property and
// the internet address in a separate one, so an export that copies the ordinary property shows the
// wrong form and fails the tests.
void exchange_sender(OutlookMessage& m) {
  m.set_prop(tags::kSenderEmail, std::string(kAdminDn));
  m.set_prop(tags::kSenderAddrType, std::string("EX"));
  m.set_prop(tags::kSenderName, std::string("Administrator"));
  m.set_prop(tags::kSenderSmtpAddress, std::string("administrator@home.example"));
}

// A sent message of an Exchange mailbox: the sender and two recipients by
// distinguished name (one with its SMTP property, one named in the
// transport headers), a recipient whose name is an address, a Bcc, and a
// recipient the item knows no address of.
OutlookMessage exchange_mail() {
  OutlookMessage m = dated(kSubject, "The first quarter, as agreed.");
  exchange_sender(m);
  m.set_prop(tags::kTransportHeaders, kHeaders);
  m.set_prop(tags::kInternetMessageId, std::string("<q1@home.example>"));
  m.recipients = {
      exchange_recipient("Ann Lee", "ANN2EE05199", 1, "ann@home.example"),
      exchange_recipient("Bob Ray", "BOB", 1),
      MailRecipient::create("", "someone@example.com", 2),
      MailRecipient::create("dave@x.example", "Dave", 3),
  };
  // Built field by field with no address at all. The mail test expects it to stay in Cc with the
  // placeholder address unknown@invalid, and not to be dropped.
  MailRecipient erin;
  erin.display_name = "Erin";
  erin.recipient_type = 2;
  m.recipients.push_back(erin);
  return m;
}

// The attachment holds two groups of fields parted by an empty line, one about the reporting
// server and one about the failed recipient. The mail test expects a reader to get them back as
// two blocks, so the empty line matters.
OutlookMessage delivery_report() {
  OutlookMessage m = dated("Undeliverable: hello", "Delivery has failed to these recipients.");
  m.set_message_class("REPORT.IPM.Note.NDR");
  m.set_prop(tags::kSenderEmail, std::string("postmaster@home.example"));
  const std::string status =
      "Reporting-MTA: dns;mail.home.example\r\n\r\n"
      "Final-Recipient: rfc822;gone@x.example\r\nAction: failed\r\nStatus: 5.1.1\r\n";
  m.attachments.push_back(
      MailAttachment::create("details.txt", Binary(status.begin(), status.end()), "message/delivery-status"));
  return m;
}

OutlookMessage html_only() {
  OutlookMessage m = dated("HTML only", "");
  // With the plain body gone, the HTML is the only source of text, and the text and PDF exports
  // have to draw their words from it.
  m.remove_prop(tags::kBody);
  m.set_prop(tags::kSenderEmail, std::string("carol@x.example"));
  const std::string html = "<html><body><p>Only in HTML: the first line.</p></body></html>";
  m.set_html_body(Binary(html.begin(), html.end()));
  return m;
}

// A meeting whose own text is its HTML body only, with a location long
// enough to be folded in a calendar file, cut among Chinese characters.
OutlookMessage meeting() {
  OutlookMessage m = dated("Planning", "");
  m.remove_prop(tags::kBody);
  m.set_message_class("IPM.Appointment");
  exchange_sender(m);
  m.recipients = {exchange_recipient("Ann Lee", "ANN2EE05199", 1, "ann@home.example")};
  const std::string html =
      "<html><body><p>When: Tuesday, September 20, 2011 2:57 AM</p><p>Agenda: the first plan.</p></body></html>";
  m.set_html_body(Binary(html.begin(), html.end()));
  m.set_prop(item_tags::kLocation, kLongLocation);
  // Start and end are stored as FILETIME values, one hour apart. The start is 2:57 AM in UTC, the
  // same time that the "When:" line of the HTML body gives.
  m.set_prop(item_tags::kAppointmentStart, std::int64_t{datetime_to_filetime(DateTime{kSeptember2011, 0})});
  m.set_prop(item_tags::kAppointmentEnd, std::int64_t{datetime_to_filetime(DateTime{kSeptember2011 + 3600, 0})});
  return m;
}

// The upper half of each tag is the property and the lower half, 001F, marks Unicode text. The
// numbers differ from one another because the card test looks up types by number. That test has
// its own table of expected types, so a number added here needs a row there too.
const std::map<PropTag, std::string>& contact_phones() {
  static const std::map<PropTag, std::string> phones = {
      {0x3A1A001F, "+1 555 0100"},  // primary
      {0x3A08001F, "+1 555 0101"},  // business
      {0x3A1B001F, "+1 555 0102"},  // business 2
      {0x3A09001F, "+1 555 0103"},  // home
      {0x3A1C001F, "+1 555 0104"},  // mobile
      {0x3A21001F, "+1 555 0105"},  // pager
      {0x3A1E001F, "+1 555 0106"},  // car
      {0x3A24001F, "+1 555 0107"},  // business fax
  };
  return phones;
}

OutlookMessage contact() {
  OutlookMessage m = dated("Ann Lee", "");
  m.set_message_class("IPM.Contact");
  m.set_prop(tags::kDisplayName, std::string("Ann Lee"));
  for (const auto& [tag, number] : contact_phones()) m.set_prop(tag, number);
  return m;
}

// Google Test makes a new fixture object for each test, so every test writes and opens its own PST
// and none depends on another having run.
class MailFidelity : public ExportTest {
 protected:
  // A failed ASSERT here also keeps the test body from running, so tests can use archive_ without
  // checking it.
  void SetUp() override {
    ExportTest::SetUp();
    const fs::path pst = dir_ / "exchange.pst";
    {
      // The inner block ends the session's life before the same file is opened for reading.
      auto session = PstStreamSession::create(pst);
      ASSERT_TRUE(session) << session.error().render();
      ASSERT_TRUE(session->add_folder("Sent Items", "IPF.Note"));
      // Messages go into the folder added last, so each folder is filled and closed before the
      // next one is added.
      for (const OutlookMessage& m : {exchange_mail(), delivery_report(), html_only()}) {
        auto added = session->add_message(m);
        ASSERT_TRUE(added) << added.error().render();
      }
      ASSERT_TRUE(session->close_folder());
      ASSERT_TRUE(session->add_folder("Calendar", "IPF.Appointment"));
      ASSERT_TRUE(session->add_message(meeting()));
      ASSERT_TRUE(session->close_folder());
      ASSERT_TRUE(session->add_folder("Contacts", "IPF.Contact"));
      ASSERT_TRUE(session->add_message(contact()));
      // Finishing takes the session over by move; nothing may be added to it after this.
      ASSERT_TRUE(PstStreamSession::finish(std::move(*session)));
    }
    auto store = open_indexed_store_blocking(pst, 0);
    ASSERT_TRUE(store) << store.error().render();
    auto archive = IndexedExportArchive::open(std::make_shared<IndexedStore>(std::move(*store)));
    ASSERT_TRUE(archive) << archive.error().render();
    archive_ = std::move(*archive);
  }

  // Exports the archive in `format` into a folder of its own; the files
  // written with `extension`, by name.
  std::map<std::string, fs::path> exported(const std::string& format, const std::string& extension) {
    // One folder per format keeps the results apart when a test loops over several formats.
    const fs::path folder = out_ / format;
    fs::create_directories(folder);
    const json reply = run_export({archive_}, format, "{}", folder.string());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed export the function still returns whatever files
    // it finds.
    EXPECT_EQ(reply.value("success", false), true) << format << ": " << reply.dump();
    std::map<std::string, fs::path> files;
    // The search goes into subfolders, but the result is keyed by file name alone, so two files of
    // the same name in different subfolders would count as one.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().extension() == extension) files[e.path().filename().string()] = e.path();
    return files;
  }

  static json oracle(const std::string& mode, const fs::path& file) {
    return testing::python_oracle("src/export_commands/testdata/fidelity_oracle.py", {mode, file.string()});
  }

  // The messages of the mail roads as the readers see them, by subject.
  std::map<std::string, json> mail_road(const std::string& format) {
    std::map<std::string, json> by_subject;
    // An MBOX file holds many messages and gives a list, while the other two formats give one
    // message per file. Both end up in the same map, where a repeated subject replaces the earlier
    // message.
    if (format == "MBOX") {
      for (const auto& [name, path] : exported(format, ".mbox")) {
        const json box = oracle("mbox", path);
        EXPECT_TRUE(box.contains("messages")) << box.dump();
        for (const json& m : box.value("messages", json::array())) by_subject[m.value("subject", "")] = m;
      }
      return by_subject;
    }
    const std::string extension = format == "EMLX" ? ".emlx" : ".eml";
    for (const auto& [name, path] : exported(format, extension)) {
      const json m = oracle(format == "EMLX" ? "emlx" : "mail", path);
      by_subject[m.value("subject", "")] = m;
    }
    return by_subject;
  }

  std::shared_ptr<const ExportArchive> archive_;
};

// Joins the text of all parts, plain and HTML alike, so a match does not tell which part held it.
// Parts whose content is missing or not a string, such as attachments read as blocks, are passed
// over. The message must have a "parts" entry.
std::string all_text(const json& message) {
  std::string text;
  for (const json& part : message["parts"])
    if (part.contains("content") && part["content"].is_string()) text += part["content"].get<std::string>() + "\n";
  return text;
}

TEST_F(MailFidelity, MailRoadsWriteInternetAddressesCompleteHeadersAndKeepBodies) {
  for (const std::string format : {"EML", "MBOX", "EMLX"}) {
    SCOPED_TRACE(format);
    std::map<std::string, json> messages = mail_road(format);
    // Stops here if the message is missing, since the lookup below would otherwise insert an empty
    // value and the checks after it would work on nothing.
    ASSERT_TRUE(messages.contains(kSubject)) << json(messages).dump();
    const json& sent = messages[kSubject];
    EXPECT_EQ(sent["defects"], json::array()) << sent.dump();
    EXPECT_EQ(sent["from"], json::parse(R"([["Administrator", "administrator@home.example"]])"));
    // The first address comes from the recipient's own SMTP property, the second from the
    // transport headers.
    EXPECT_EQ(sent["to"], json::parse(R"([["Ann Lee", "ann@home.example"], ["Bob Ray", "bob@home.example"]])"));
    // A recipient known only by a name that is itself an address is expected with that address and
    // an empty display name.
    EXPECT_EQ(sent["cc"], json::parse(R"([["", "someone@example.com"], ["Erin", "unknown@invalid"]])"));
    EXPECT_EQ(sent["bcc"], json::parse(R"([["Dave", "dave@x.example"]])"));
    EXPECT_TRUE(sent["ascii_header"].get<bool>()) << sent["raw_subject"];
    EXPECT_NE(all_text(sent).find("The first quarter"), std::string::npos);
    if (format == "MBOX") {
      // The expected address is 26 characters long; what follows it on the separator line is not
      // compared.
      EXPECT_EQ(sent["from_line"].get<std::string>().substr(0, 26), "administrator@home.example");
    }

    const json& report = messages["Undeliverable: hello"];
    EXPECT_EQ(report["defects"], json::array()) << report.dump();
    // Without this flag the loop would pass silently when no part has the delivery status type.
    bool status_read = false;
    for (const json& part : report["parts"]) {
      if (part["type"] != "message/delivery-status") continue;
      EXPECT_EQ(part["cte"], "7bit");
      EXPECT_EQ(part["blocks"], json::parse(R"([[["Reporting-MTA", "dns;mail.home.example"]],
          [["Final-Recipient", "rfc822;gone@x.example"], ["Action", "failed"], ["Status", "5.1.1"]]])"));
      status_read = true;
    }
    EXPECT_TRUE(status_read) << report.dump();

    EXPECT_NE(all_text(messages["HTML only"]).find("Only in HTML: the first line."), std::string::npos);

    const json& planning = messages["Planning"];
    EXPECT_EQ(planning["from"], json::parse(R"([["Administrator", "administrator@home.example"]])"));
    const std::string text = all_text(planning);
    EXPECT_NE(text.find("--- APPOINTMENT DETAILS ---"), std::string::npos) << text;
    // Both bodies keep the meeting's own text, the HTML part its markup.
    std::size_t own_text = 0;
    // Counts parts, not occurrences: the sentence must be in exactly two of them, the plain text
    // made from the HTML and the HTML itself. A part without string content counts as empty.
    for (const json& part : planning["parts"]) {
      const std::string content = part.value("content", json("")).is_string() ? part["content"].get<std::string>() : "";
      if (content.find("When: Tuesday, September 20, 2011 2:57 AM") != std::string::npos) ++own_text;
      if (part["type"] == "text/html") {
        EXPECT_NE(content.find("<p>Agenda: the first plan.</p>"), std::string::npos);
      }
    }
    EXPECT_EQ(own_text, 2u) << planning.dump();
  }
}

TEST_F(MailFidelity, TextRoadShowsTheSmtpSenderAndTheTextOfHtmlMail) {
  std::map<std::string, std::string> texts;
  for (const auto& [name, path] : exported("TXT", ".txt")) texts[name] = testing::slurp(path);
  // Returns the first text that holds the needle, or an empty string when none does, and an empty
  // string then fails the checks that follow.
  const auto with = [&](std::string_view needle) {
    for (const auto& [name, text] : texts)
      if (text.find(needle) != std::string::npos) return text;
    return std::string();
  };
  const std::string sent = with("Subject: " + kSubject);
  EXPECT_EQ(sent.substr(0, sent.find('\n')), "From: administrator@home.example");
  EXPECT_NE(with("Subject: HTML only").find("Only in HTML: the first line."), std::string::npos);
  const std::string planning = with("Subject: Planning");
  EXPECT_NE(planning.find("--- APPOINTMENT DETAILS ---"), std::string::npos) << planning;
  EXPECT_NE(planning.find("When: Tuesday, September 20, 2011 2:57 AM"), std::string::npos) << planning;
}

TEST_F(MailFidelity, CsvSenderIsTheSmtpAddress) {
  const auto files = exported("CSV", ".csv");
  ASSERT_EQ(files.size(), 1u);
  bool seen = false;
  // Columns count from zero: 1 is the sender and 3 the subject. Rows with another subject are
  // skipped, so the flag is what proves that the row was there at all.
  for (const json& row : testing::csv_rows(files.begin()->second)) {
    if (row[3] != kSubject) continue;
    EXPECT_EQ(row[1], "administrator@home.example");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

TEST_F(MailFidelity, CalendarNamesPeopleByMailtoAndFoldsLongLines) {
  const auto files = exported("ICS", ".ics");
  ASSERT_EQ(files.size(), 1u);
  const json calendar = oracle("ics", files.begin()->second);
  // Of the five items only the meeting may become an event; the check also guards the index on the
  // next line.
  ASSERT_EQ(calendar["events"].size(), 1u) << calendar.dump();
  const json& event = calendar["events"][0];
  EXPECT_EQ(event["organizer"], "mailto:administrator@home.example");
  EXPECT_EQ(event["attendees"], json::parse(R"(["mailto:ann@home.example"])"));
  // Equality after unfolding shows that no character was lost or changed at a fold, while the two
  // checks below look at the raw lines.
  EXPECT_EQ(event["location"], kLongLocation);
  EXPECT_LE(calendar["max_line_octets"].get<int>(), 75);
  EXPECT_TRUE(calendar["lines_valid_utf8"].get<bool>());
}

TEST_F(MailFidelity, CardHoldsEveryTelephoneNumberWithItsType) {
  const auto files = exported("VCF", ".vcf");
  ASSERT_EQ(files.size(), 1u);
  const json cards = oracle("vcf", files.begin()->second);
  ASSERT_EQ(cards["cards"].size(), 1u) << cards.dump();
  std::map<std::string, std::string> types;
  for (const json& tel : cards["cards"][0]["tel"]) types[tel[0]] = tel[1];
  // Whole maps are compared, so a missing number, an extra one or a different order of types
  // within a value all fail.
  EXPECT_EQ(types, (std::map<std::string, std::string>{
                       {"+1 555 0100", "VOICE,PREF"}, {"+1 555 0101", "WORK,VOICE"}, {"+1 555 0102", "WORK,VOICE"},
                       {"+1 555 0103", "HOME,VOICE"}, {"+1 555 0104", "CELL,VOICE"}, {"+1 555 0105", "PAGER"},
                       {"+1 555 0106", "CAR,VOICE"},  {"+1 555 0107", "WORK,FAX"},
                   }));
}

TEST_F(MailFidelity, PdfTextIsTheMessagesOwnLetters) {
  std::string text;
  // The texts of all PDF files are joined, so the checks hold however many files the export makes.
  for (const auto& [name, path] : exported("PDF", ".pdf")) text += oracle("pdf", path).value("text", "");
  EXPECT_NE(text.find("administrator@home.example"), std::string::npos) << text;
  EXPECT_NE(text.find("Only in HTML: the first line."), std::string::npos) << text;
  // These three bytes are the single character that joins f and i. A PDF drawn with it would yield
  // "first" spelled with that character, and a search for the plain word would miss it.
  EXPECT_EQ(text.find("\xEF\xAC\x81"), std::string::npos) << "no U+FB01 ligature";
  EXPECT_NE(text.find("The first quarter"), std::string::npos) << text;
}

}  // namespace
}  // namespace qx

// The ICS and vCard roads over an archive in memory, read back by
// python3-icalendar and python3-vobject.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mail_api/items.h"
#include "src/export_commands/export_test_support.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ExportTest;
using testing::MemoryArchive;

// `mode` tells the script what to read and with which library. Output that is not JSON becomes a
// discarded value instead of an exception, so callers check `is_object()` before they look inside.
json card_oracle(const std::string& mode, const fs::path& file) {
  const std::string script = std::string(QX_SOURCE_DIR) + "/engine/mail_docs/testdata/card_oracle.py";
  return json::parse(testing::run_capture(testing::python3() + " " + testing::shell_quote(script) + " " + mode + " " +
                                          testing::shell_quote(file.string())),
                     nullptr, false);
}

// The base mail gets a time one day before the start, so an event dated from the wrong property
// would show. The end lies an hour after the start unless the caller sets it again.
OutlookMessage appointment(std::string subject, std::int64_t start, std::string klass = "IPM.Appointment") {
  OutlookMessage m = testing::mail(std::move(subject), start - 86400);
  m.set_prop(tags::kMessageClass, std::move(klass));
  m.set_prop(item_tags::kAppointmentStart, DateTime{start, 0});
  m.set_prop(item_tags::kAppointmentEnd, DateTime{start + 3600, 0});
  return m;
}

// The name serves as subject and as display name, so the first use copies it and only the last one
// moves it.
OutlookMessage contact(std::string name, std::string klass = "IPM.Contact") {
  OutlookMessage m = testing::mail(name, 1700000000);
  m.set_prop(tags::kMessageClass, std::move(klass));
  m.set_prop(tags::kDisplayName, std::move(name));
  m.set_prop(item_tags::kEmail1, std::string("someone@example.com"));
  return m;
}

// Six messages, of which four count as calendar items: Standup, Holiday, Invite and Cancelled. The
// tests below rely on these numbers and on the order in which they are added.
std::shared_ptr<MemoryArchive> calendar_archive() {
  auto a = std::make_shared<MemoryArchive>();
  a->add_folder("Calendar");
  a->add_folder("Calendar/Empty");
  a->add_folder("Inbox");
  a->add_folder("Deleted Items");
  a->add_message("Calendar", appointment("Standup", 1710063000));
  // All day on 2024-07-10 in UTC+2: stored as 07-09 22:00 UTC.
  OutlookMessage holiday = appointment("Holiday", 1720562400);
  // Marks the event as all-day, which makes the export write plain dates instead of times.
  holiday.set_prop(item_tags::kAllDay, true);
  // 1720562400 + 86400, a full day, in place of the one hour that the helper set.
  holiday.set_prop(item_tags::kAppointmentEnd, DateTime{1720648800, 0});
  Binary zone(48, 0);
  // Minutes to add to local time to reach UTC, so zones east of it are negative: 22:00 UTC on
  // 07-09 less -120 minutes is midnight on 07-10.
  const std::int32_t bias = -120;
  // Stores the value in the first four bytes, lowest byte first, whatever the machine's own order:
  // -120 is 0xFFFFFF88 and becomes 88 FF FF FF. The cast to unsigned comes before the shift so
  // that the bits are moved as they are.
  for (int i = 0; i < 4; ++i) zone[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bias) >> (8 * i));
  holiday.set_prop(0x82330102, zone);
  a->add_message("Calendar", std::move(holiday));
  // Class names are compared with case, so this one must stay out of the calendar although it is
  // otherwise complete.
  a->add_message("Calendar", appointment("Lower-case class", 1710063000, "ipm.appointment"));
  a->add_message("Inbox", testing::mail("Plain mail", 1710063000));
  // A meeting request lies in the Inbox and still belongs in the calendar: the class decides, not
  // the folder.
  a->add_message("Inbox", appointment("Invite", 1710070000, "IPM.Schedule.Meeting.Request"));
  // Exported as well, since these tests do not ask for the trash to be skipped.
  a->add_message("Deleted Items", appointment("Cancelled", 1710080000));
  return a;
}

TEST_F(ExportTest, IcsOneFileHoldsEveryCalendarItem) {
  auto archive = calendar_archive();
  const json reply = run_export({archive}, "ics", R"({"detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path file = out_ / "Mail_Calendar.ics";
  ASSERT_TRUE(fs::exists(file));
  const json read = card_oracle("ics", file);
  ASSERT_TRUE(read.is_object()) << testing::slurp(file);
  std::vector<std::string> subjects;
  for (const json& e : read["events"]) subjects.push_back(e["summary"]);
  // Folders come in the order they were added, and items in their order within each folder.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Standup", "Holiday", "Invite", "Cancelled"}));
  EXPECT_EQ(read["events"][0]["dtstart"], "2024-03-10T09:30:00+00:00");
  EXPECT_EQ(read["events"][1]["dtstart"], "2024-07-10") << "the stored local date, not the UTC one";
  // The end date of an all-day event is exclusive in iCalendar, so a single day ends on the next
  // one.
  EXPECT_EQ(read["events"][1]["dtend"], "2024-07-11");
  const std::string report = testing::slurp(out_ / "Export_Log_Report.txt");
  EXPECT_NE(report.find("[SUCCESS] ICS saved: " + file.string()), std::string::npos);
  // The total counts the four events written and not the six messages in the archive.
  EXPECT_NE(report.find("Export Finished. Total Processed: 4/"), std::string::npos) << report;

  // Again: a new name, and an archive without appointments gives the bare
  // calendar.
  auto mail_only = std::make_shared<MemoryArchive>();
  mail_only->add_folder("Inbox");
  mail_only->add_message("Inbox", testing::mail("Plain mail", 1710063000));
  ASSERT_EQ(run_export({mail_only}, "ICS")["success"], true);
  EXPECT_EQ(testing::slurp(out_ / "Mail_Calendar (1).ics"),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane Software//Sablewick.Mail//EN\r\n"
            "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\nEND:VCALENDAR\r\n");
}

// An archive that can tell a message's class before reading it has only
// its calendar items read; the file is the same either way.
TEST_F(ExportTest, IcsReadsOnlyTheItemsOfCalendarClass) {
  std::vector<std::string> files;
  for (const bool tell : {false, true}) {
    SCOPED_TRACE(tell);
    auto archive = calendar_archive();
    archive->tell_classes = tell;
    // A folder for each pass gives both files the same plain name; in a shared one the second
    // would get " (1)".
    const fs::path folder = out_ / (tell ? "told" : "read");
    fs::create_directories(folder);
    ASSERT_EQ(run_export({archive}, "ICS", "{}", folder.string())["success"], true);
    // Without the class beforehand all six messages have to be opened to learn it. With it, the
    // plain mail and the lower-case one are dropped unread.
    EXPECT_EQ(archive->reads(), tell ? 4u : 6u);
    std::string text = testing::slurp(folder / "Mail_Calendar.ics");
    ASSERT_FALSE(text.empty());
    // DTSTAMP is the time of the run, and items without a global id get a
    // new UID each run.
    for (const char* key : {"DTSTAMP:", "UID:"})
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        text.erase(at, text.find("\r\n", at) - at);
    files.push_back(text);
  }
  EXPECT_EQ(files[0], files[1]);
}

TEST_F(ExportTest, IcsPerFolderMirrorsTheFolders) {
  auto archive = calendar_archive();
  const std::string query = R"({"preserveFolderStructure": true, "emptyFolders": true})";
  ASSERT_EQ(run_export({archive}, "ICS", query)["success"], true);
  const fs::path root = out_ / "Top of Personal Folders";
  // Read with the other calendar library this time, so the two file modes do not hang on one
  // parser.
  const json calendar = card_oracle("ics-vobject", root / "Calendar" / "Calendar.ics");
  ASSERT_TRUE(calendar.is_object());
  EXPECT_EQ(calendar["events"].size(), 2u);
  EXPECT_TRUE(fs::is_directory(root / "Calendar" / "Empty")) << "emptyFolders keeps the folder";
  // The option creates the directory only; a folder without events gets no calendar file.
  EXPECT_FALSE(fs::exists(root / "Calendar" / "Empty" / "Empty.ics"));
  EXPECT_EQ(card_oracle("ics", root / "Inbox" / "Inbox.ics")["events"].size(), 1u);
  EXPECT_EQ(card_oracle("ics", root / "Deleted Items" / "Deleted Items.ics")["events"].size(), 1u);

  ASSERT_EQ(run_export({archive}, "ICS", R"({"preserveFolderStructure": true})")["success"], true);
  // The second run goes into the same tree and must leave the first file alone, so it picks the
  // next free name.
  EXPECT_TRUE(fs::exists(root / "Calendar" / "Calendar (1).ics"));
}

TEST_F(ExportTest, VcfCardsOfContactsOnly) {
  auto archive = std::make_shared<MemoryArchive>();
  archive->add_folder("Contacts");
  archive->add_folder("Lists");
  archive->add_message("Contacts", contact("Ann Lee"));
  // Does two jobs: the subclass has to count as a contact, and the comma, a separator in vCard,
  // has to be escaped so that the name reads back whole.
  archive->add_message("Contacts", contact("Bob, Jr.", "IPM.Contact.Custom"));
  archive->add_message("Contacts", contact("lower", "ipm.contact"));
  archive->add_message("Lists", contact("Team", "IPM.DistList"));
  // Of a contact class but failing when read: the run has to skip it, note it in the report and
  // still succeed. With the lower-case class and the list left out too, two of the five items
  // become cards.
  archive->make_unreadable(archive->add_message("Contacts", contact("Broken")));

  const json reply = run_export({archive}, "VCARD", R"({"detailedLogging": true})");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const fs::path file = out_ / "Mail_Contacts.vcf";
  const json read = card_oracle("vcf", file);
  ASSERT_TRUE(read.is_object()) << testing::slurp(file);
  ASSERT_EQ(read["cards"].size(), 2u);
  EXPECT_EQ(read["cards"][0]["fn"], "Ann Lee");
  EXPECT_EQ(read["cards"][1]["fn"], "Bob, Jr.");
  EXPECT_EQ(read["cards"][1]["email"], json::array({"someone@example.com"}));
  const std::string report = testing::slurp(out_ / "Export_Log_Report.txt");
  EXPECT_NE(report.find("[SUCCESS] VCF created: " + file.string() + " (2 contacts)"), std::string::npos) << report;
  EXPECT_NE(report.find("Skipped unreadable message"), std::string::npos) << report;

  // Per folder: Lists holds no contact and gets no file.
  const json per_folder = run_export({archive}, "VCF", R"({"preserveFolderStructure": true})");
  ASSERT_EQ(per_folder["success"], true) << per_folder.dump();
  const fs::path root = out_ / "Top of Personal Folders";
  // The unreadable contact does not cost the folder its file here either: the two good cards are
  // still written.
  EXPECT_EQ(card_oracle("vcf", root / "Contacts" / "Contacts.vcf")["cards"].size(), 2u);
  // Not even the directory exists, because it is made with the first card and the run did not ask
  // for empty folders.
  EXPECT_FALSE(fs::exists(root / "Lists"));
}

}  // namespace
}  // namespace qx

/*
 * Tests the calendar and contact writers in two ways: the text functions against exact bytes or
 * whole lines, and finished files by reading them back, partly through Python parsers that share
 * no code with the writers. CardFiles gives each test a folder and runs the parser script;
 * meeting() and ann() build the sample items. Tests that compare a whole block fix the clock at
 * kStamp, because DTSTAMP and REV hold the current time. File tests finish or drop the writer
 * before they read, since the end line is not there earlier.
 */
#include "engine/mail_docs/calendar_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/common/clock.h"
#include "engine/mail_docs/vcard_writer.h"
#include "engine/mail_docs/mail_oracle_support.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr DateTime kStamp{1709647629, 0};  // 2024-03-05 14:07:09 UTC

std::string slurp(const fs::path& path) {
  // Binary mode keeps CR LF as stored, which the comparisons depend on. A file that cannot be
  // opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate processes
    // out of each other's folders.
    dir_ = fs::temp_directory_path() / ("qx_cards_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that a check for an
    // absent file starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What python3-icalendar and python3-vobject read from a file.
  json oracle(const std::string& mode, const fs::path& file) {
    const std::string script = std::string(QX_SOURCE_DIR) + "/engine/mail_docs/testdata/card_oracle.py";
    // The last argument turns exceptions off: output that is not JSON gives a discarded value,
    // which the callers' is_object checks report as a failure.
    return json::parse(testing::run_capture(testing::python3() + " " + testing::shell_quote(script) + " " + mode + " " +
                                            testing::shell_quote(file.string())),
                       nullptr, false);
  }

  fs::path dir_;
};

// An appointment whose fields each need some treatment: separators, quotes and a backslash in the
// subject, both CR LF and LF in the body, quotes and a caret in the organizer's name.
AppointmentItem meeting() {
  AppointmentItem a;
  a.uid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  a.subject = "Plan; review, \"Q2\"\\draft";
  a.body = "Line one\r\nLine two\nthree";
  a.location = "Room 4, east";
  a.start = DateTime{1710063000, 0};  // 2024-03-10 09:30:00 UTC
  a.end = DateTime{1710066600, 0};
  a.busy_status = 1;
  a.organizer = AddressEntry{"alice@example.com", "Alice \"Al\" ^Smith", "SMTP"};
  // One attendee per case: a plain one, one without a name and with type 2 (optional), one without
  // an address, which is left out, and one whose address contains a line break that must not start
  // a new content line.
  a.attendees = {{"bob@example.com", "Bob", 1},
                 {"carol@example.com", "", 2},
                 {"", "No Address", 1},
                 {"eve@example.com\r\nATTENDEE:x", "Eve", 3}};
  a.reminder_set = true;
  // Negative, so the reminder comes five minutes after the start and the trigger has no minus
  // sign.
  a.reminder_minutes = -5;
  return a;
}

TEST(CalendarText, EventBlockBytes) {
  // Has to be in place before write_vevent runs, which reads the time for DTSTAMP itself.
  FixedClockForTesting clock(kStamp);
  EXPECT_EQ(write_vevent(meeting()),
            "BEGIN:VEVENT\r\n"
            "UID:{6F9619FF-8B86-D011-B42D-00C04FC964FF}\r\n"
            "DTSTAMP:20240305T140709Z\r\n"
            "DTSTART:20240310T093000Z\r\n"
            "DTEND:20240310T103000Z\r\n"
            "SUMMARY:Plan\\; review\\, \"Q2\"\\\\draft\r\n"
            "LOCATION:Room 4\\, east\r\n"
            "DESCRIPTION:Line one\\nLine two\\nthree\r\n"
            "STATUS:TENTATIVE\r\n"
            "ORGANIZER;CN=\"Alice ^'Al^' ^^Smith\":mailto:alice@example.com\r\n"
            "ATTENDEE;CN=\"Bob\";ROLE=REQ-PARTICIPANT:mailto:bob@example.com\r\n"
            "ATTENDEE;CN=\"carol@example.com\";ROLE=OPT-PARTICIPANT:mailto:carol@example.c\r\n"
            " om\r\n"
            "ATTENDEE;CN=\"Eve\";ROLE=REQ-PARTICIPANT:mailto:unknown@invalid\r\n"
            "BEGIN:VALARM\r\n"
            "ACTION:DISPLAY\r\n"
            "TRIGGER:PT5M\r\n"
            "DESCRIPTION:Reminder: Plan\\; review\\, \"Q2\"\\\\draft\r\n"
            "END:VALARM\r\n"
            "END:VEVENT\r\n");
}

TEST(CalendarText, StatusTriggerAndAlarm) {
  struct Case {
    std::int32_t busy;
    std::string status;
  };
  // Every value other than 0 and 1 gives CONFIRMED, the negative one included.
  for (const Case& c : std::vector<Case>{{0, "FREE"}, {1, "TENTATIVE"}, {2, "CONFIRMED"}, {3, "CONFIRMED"}, {-1, "CONFIRMED"}}) {
    AppointmentItem a;
    a.busy_status = c.busy;
    // The line breaks on both sides make the search match a whole line and not part of a longer
    // value.
    EXPECT_NE(write_vevent(a).find("\r\nSTATUS:" + c.status + "\r\n"), std::string::npos) << c.busy;
  }
  // Pins the defaults of AppointmentItem as well: the reminder is on, 15 minutes before the start.
  AppointmentItem defaults;
  EXPECT_NE(write_vevent(defaults).find("\r\nTRIGGER:-PT15M\r\n"), std::string::npos);
  defaults.reminder_set = false;
  EXPECT_EQ(write_vevent(defaults).find("VALARM"), std::string::npos);
}

// The date of an all-day event is the local date of its bounds, in the
// event's own zone, else the run's, else the nearest midnight of the UTC
// value.
TEST(CalendarText, AllDayDatesAreLocalDates) {
  // Builds a definition with just the key-name flag set, so the count follows at offset 6 and the
  // text at 8. The count's high byte is fixed at zero, which limits keys to 255 units.
  auto definition = [](std::u16string key) {
    Binary b = {2, 1, 0, 0, 0x02, 0x00, static_cast<std::uint8_t>(key.size()), 0};
    for (char16_t c : key) {
      b.push_back(static_cast<std::uint8_t>(c & 0xFF));
      b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    // Extra bytes after the name; the reader stops at the count and must not take them into the
    // name.
    b.insert(b.end(), {1, 0});
    return b;
  };
  // Writes the bias little-endian into the first four bytes. The rest stays zero, so the standard
  // bias at offset 4 adds nothing. The unsigned cast lets the shifts work on the bits of a
  // negative bias.
  auto structure = [](std::int32_t bias) {
    Binary b(48, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(bias) >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    std::optional<Binary> definition;
    std::optional<Binary> structure;
    std::string run_zone;
    std::int64_t start;  // UTC
    std::string date;
  };
  // Tokyo: 15:00 UTC on 9 July plus nine hours is midnight on the 10th. New York: 04:00 UTC minus
  // four hours of summer time is midnight too. Without a zone twelve hours are added before the
  // day is taken: 22:00 on the 9th becomes 10:00 on the 10th, and 06:00 on the 10th stays on the
  // 10th.
  const std::vector<Case> cases = {
      // 2024-07-10 00:00 in Berlin (UTC+2) is stored as 07-09 22:00 UTC.
      {"zone by key name", definition(u"W. Europe Standard Time"), std::nullopt, "UTC", 1720562400, "20240710"},
      // 2024-01-10 00:00 at UTC-5 is stored as 01-10 05:00 UTC.
      {"bias of the structure", std::nullopt, structure(300), "UTC", 1704862800, "20240110"},
      {"unknown key name falls to the structure", definition(u"Nowhere Time"), structure(-120), "UTC", 1720562400,
       "20240710"},
      {"the run's zone", std::nullopt, std::nullopt, "Tokyo Standard Time", 1720537200, "20240710"},
      {"the run's IANA zone", std::nullopt, std::nullopt, "America/New_York", 1720584000, "20240710"},
      {"nearest midnight", std::nullopt, std::nullopt, "UTC", 1720562400, "20240710"},
      {"nearest midnight, later", std::nullopt, std::nullopt, "UTC", 1720591200, "20240710"},
  };
  for (const Case& c : cases) {
    OutlookMessage m;
    // These two tags must match the ones event_zone looks up; with another tag the row would fall
    // through to the run's zone.
    if (c.definition) m.set_prop(0x825E0102, *c.definition);
    if (c.structure) m.set_prop(0x82330102, *c.structure);
    AppointmentItem a;
    a.all_day = true;
    a.start = DateTime{c.start, 0};
    a.end = DateTime{c.start + 86400, 0};
    // Runs event_zone and write_vevent together, so a row checks both the choice of zone and the
    // date made from it.
    const std::string text = write_vevent(a, event_zone(m, c.run_zone));
    EXPECT_NE(text.find("\r\nDTSTART;VALUE=DATE:" + c.date + "\r\n"), std::string::npos) << c.what << "\n" << text;
  }
}

TEST_F(CardFiles, CalendarFileReadsBackInTwoParsers) {
  // The folder "sub" does not exist yet, so create has to make it.
  const fs::path path = dir_ / "sub" / "cal.ics";
  {
    auto writer = CalendarWriter::create(path);
    ASSERT_TRUE(writer) << writer.error().render();
    ASSERT_TRUE(writer->write_event(meeting()));
    AppointmentItem all_day;
    all_day.uid = "{00000000-0000-4000-8000-000000000001}";
    all_day.subject = "Holiday";
    all_day.all_day = true;
    all_day.start = DateTime{1720562400, 0};  // local midnight in UTC+2
    all_day.end = DateTime{1720648800, 0};
    // Start and end are both 22:00 UTC; two hours more put them on 10 and 11 July, the dates the
    // parsers must return below.
    ASSERT_TRUE(writer->write_event(all_day, EventZone{std::nullopt, 7200}));
    ASSERT_TRUE(writer->finish());
    auto again = writer->finish();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render().find("CalendarWriter already finished") != std::string::npos, true);
  }
  const std::string text = slurp(path);
  // Ends with BEGIN:VEVENT to show that the first event follows the header directly.
  EXPECT_TRUE(text.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane Software//Sablewick.Mail//EN\r\n"
                               "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\n"));
  EXPECT_TRUE(text.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n"));
  // Both parsers have to agree, so a file that one of them merely tolerates still fails.
  for (const std::string mode : {"ics", "ics-vobject"}) {
    const json read = oracle(mode, path);
    ASSERT_TRUE(read.is_object()) << mode;
    ASSERT_EQ(read["events"].size(), 2u) << read.dump();
    EXPECT_EQ(read["events"][0]["summary"], "Plan; review, \"Q2\"\\draft") << mode;
    EXPECT_EQ(read["events"][0]["dtstart"], "2024-03-10T09:30:00+00:00") << mode;
    // The CR LF of the body comes back as a plain LF, because both kinds of line break are written
    // as the same "\n".
    EXPECT_EQ(read["events"][0]["description"], "Line one\nLine two\nthree") << mode;
    EXPECT_EQ(read["events"][1]["dtstart"], "2024-07-10") << mode;
    EXPECT_EQ(read["events"][1]["dtend"], "2024-07-11") << mode;
  }
  const json read = oracle("ics", path);
  // The parser turns ^' and ^^ back into a quote and a caret, which shows that the name survives
  // the parameter encoding.
  EXPECT_EQ(read["events"][0]["organizer_cn"], "Alice \"Al\" ^Smith");
  // Three of the four attendees: the one without an address is gone, and the one with the broken
  // address has the placeholder.
  EXPECT_EQ(read["events"][0]["attendees"], json::array({"mailto:bob@example.com", "mailto:carol@example.com",
                                                         "mailto:unknown@invalid"}));
}

// Content lines fold at 75 octets, never inside a UTF-8 sequence.
TEST(CalendarText, LongLinesFold) {
  const std::string han = "\xE5\x8C\x97";  // one three-byte character
  struct Case {
    std::string line;
    std::string folded;
  };
  // 75 octets fit without a fold. In the last row the line has 77 octets and a cut at 75 would
  // fall on the character's third byte, so it moves back two, to 73.
  const Case cases[] = {
      {std::string(75, 'a'), std::string(75, 'a') + "\r\n"},
      {std::string(80, 'a'), std::string(75, 'a') + "\r\n " + std::string(5, 'a') + "\r\n"},
      {std::string(150, 'a'), std::string(75, 'a') + "\r\n " + std::string(74, 'a') + "\r\n a\r\n"},
      // The character at octets 74..76 goes whole to the next line.
      {std::string(73, 'a') + han + "b", std::string(73, 'a') + "\r\n " + han + "b\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_folded_ical_line(out, c.line);
    EXPECT_EQ(out, c.folded) << c.line.size();
  }
}

TEST_F(CardFiles, DroppedCalendarStillEndsItsFile) {
  const fs::path path = dir_ / "dropped.ics";
  {
    // The writer goes out of scope without finish, so its destructor has to write the end line and
    // close the file before the text is read.
    auto writer = CalendarWriter::create(path);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_event(meeting()));
  }
  EXPECT_TRUE(slurp(path).ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n"));
  // An empty path is refused before anything is created, with an error that names the argument.
  auto empty = CalendarWriter::create(fs::path());
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().render().find("filePath"), std::string::npos);
}

// The company contains a comma and no department is set, so ORG shows both an escaped comma and an
// empty second part.
ContactItem ann() {
  ContactItem c;
  c.display_name = "Ann Lee";
  c.given_name = "Ann";
  c.surname = "Lee";
  c.middle_name = "B";
  c.display_name_prefix = "Dr.";
  c.generation = "Jr.";
  c.nickname = "Annie";
  c.company = "Acme, Inc.";
  c.job_title = "CTO";
  c.email_1 = AddressEntry{"ann@acme.example", "", "SMTP"};
  c.email_2 = AddressEntry{"ann@home.example", "", "SMTP"};
  c.mobile_phone = "+1 555 0100";
  c.home_phone = "+1 555 0101";
  return c;
}

TEST(VcardText, CardBytes) {
  FixedClockForTesting clock(kStamp);
  // Semicolons between the parts of N and ORG stay bare, while the comma inside the company is
  // escaped. The first address is marked WORK and PREF, the second HOME.
  EXPECT_EQ(write_vcard(ann()),
            "BEGIN:VCARD\r\n"
            "VERSION:3.0\r\n"
            "PRODID:-//Korvane Software//Sablewick.Mail//EN\r\n"
            "FN:Ann Lee\r\n"
            "N:Lee;Ann;B;Dr.;Jr.\r\n"
            "NICKNAME:Annie\r\n"
            "ORG:Acme\\, Inc.;\r\n"
            "TITLE:CTO\r\n"
            "EMAIL;TYPE=INTERNET,WORK,PREF:ann@acme.example\r\n"
            "EMAIL;TYPE=INTERNET,HOME:ann@home.example\r\n"
            "TEL;TYPE=CELL,VOICE:+1 555 0100\r\n"
            "TEL;TYPE=HOME,VOICE:+1 555 0101\r\n"
            "REV:20240305T140709Z\r\n"
            "END:VCARD\r\n");
}

TEST(VcardText, FormattedNameAndOrganisation) {
  struct Case {
    std::string display, given, surname, subject, fn;
  };
  // Rows follow the order of fallback: display name, given name or surname, subject, fixed text. A
  // display name that is not blank keeps its outer spaces; the third row's is a single U+3000
  // space, which counts as blank.
  for (const Case& c : std::vector<Case>{{"  Ann Lee ", "x", "y", "s", "  Ann Lee "},
                                         {"   ", "Ann", "", "s", "Ann"},
                                         {"\xE3\x80\x80", "", "Lee", "s", "Lee"},
                                         {"", "", "", "Subject Only", "Subject Only"},
                                         {"", "", "", "", "Unnamed Contact"}}) {
    ContactItem item;
    item.display_name = c.display;
    item.given_name = c.given;
    item.surname = c.surname;
    item.subject = c.subject;
    EXPECT_EQ(vcard_formatted_name(item), c.fn) << c.display;
  }
  // N is written even when all its parts are empty, but ORG needs a company or a department.
  ContactItem empty;
  const std::string text = write_vcard(empty);
  EXPECT_NE(text.find("\r\nN:;;;;\r\n"), std::string::npos);
  EXPECT_EQ(text.find("ORG:"), std::string::npos);
  empty.department = "Sales";
  EXPECT_NE(write_vcard(empty).find("\r\nORG:;Sales\r\n"), std::string::npos);
  // Classes match by prefix and with case, so a custom subclass is accepted and a lower-case name
  // is not.
  EXPECT_TRUE(is_contact_class("IPM.Contact.Custom"));
  EXPECT_FALSE(is_contact_class("ipm.contact"));
  EXPECT_FALSE(is_contact_class("IPM.DistList"));
  EXPECT_TRUE(is_calendar_class("IPM.Schedule.Meeting.Request"));
  EXPECT_FALSE(is_calendar_class("ipm.appointment"));
}

TEST_F(CardFiles, VcfFileIsMadeWithItsFirstCardAndReadsBack) {
  const fs::path path = dir_ / "deep" / "Contacts.vcf";
  // Without a card, finish returns 0 and no file appears.
  VcfFile none(dir_ / "never.vcf");
  EXPECT_EQ(none.finish().value(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "never.vcf"));

  VcfFile file(path);
  OutlookMessage m;
  m.set_prop(0x001A001F, std::string("IPM.Contact"));
  m.set_prop(0x3001001F, std::string("Ann Lee"));
  m.set_prop(0x3A06001F, std::string("Ann"));
  m.set_prop(0x3A11001F, std::string("Lee"));
  m.set_prop(0x3A1C001F, std::string("+1 555 0100"));
  m.set_prop(0x8083001F, std::string("ann@acme.example"));
  ASSERT_TRUE(file.write_contact(m));
  // Replaces the name in the same message, so the second card differs from the first in FN alone.
  // Its semicolon, quotes and non-ASCII letters must come back unchanged.
  m.set_prop(0x3001001F, std::string("Zoë Ünal; \"Z\""));
  ASSERT_TRUE(file.write_contact(m));
  EXPECT_EQ(file.finish().value(), 2u);
  const json read = oracle("vcf", path);
  ASSERT_TRUE(read.is_object());
  ASSERT_EQ(read["cards"].size(), 2u) << read.dump();
  EXPECT_EQ(read["cards"][0]["fn"], "Ann Lee");
  EXPECT_EQ(read["cards"][0]["n"], json::array({"Lee", "Ann", "", "", ""}));
  EXPECT_EQ(read["cards"][0]["email"], json::array({"ann@acme.example"}));
  EXPECT_EQ(read["cards"][0]["tel"], json::array({"+1 555 0100"}));
  EXPECT_EQ(read["cards"][1]["fn"], "Zoë Ünal; \"Z\"");
}

}  // namespace
}  // namespace qx

// The typed views of the contacts, appointments and tasks of the sample
// archives against what pffexport shows for them. Named properties reach the
// views through the reader's name-to-id translation, so this checks both.
// Items are read the way the application reads them: through the store's
// message loading, with the class of the folder that holds them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/messaging/indexed.h"
#include "engine/mail_api/item_details.h"
#include "engine/mail_api/items.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Inside single quotes the shell treats every character literally except the quote itself, so each
// one is written as close, escaped quote, reopen: it's becomes 'it'\''s'. Archive paths with
// spaces in them need this.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True only for exit status 0; a command that cannot be started counts as a failure too.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// One item of pffexport's text output: "Section/Key" -> value.
using Fields = std::map<std::string, std::string>;

// Reads headings and tabbed fields line by line. Under "Message:", a line "Subject:" followed by
// tabs and "Hello" is stored as "Message/Subject" -> "Hello". The section keeps apart keys that
// occur under more than one heading.
Fields parse_item_file(const fs::path& path) {
  std::ifstream in(path);
  Fields fields;
  std::string line;
  std::string section;
  while (std::getline(in, line)) {
    // Stops here so that lines of the item's own text cannot be taken for fields.
    if (line == "Body:") break;
    // A heading ends in a colon and has no tab; a field has a tab after its colon, even when its
    // value is empty.
    if (!line.empty() && line.back() == ':' && line.find('\t') == std::string::npos) {
      section = line.substr(0, line.size() - 1);
      continue;
    }
    const std::size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    // Starts just after the colon, so the value still has its padding tabs. If nothing but tabs
    // follows, find_first_not_of gives npos and the erase removes them all, leaving an empty
    // value. A key repeated within a section keeps its last value.
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of('\t'));
    fields[section + "/" + line.substr(0, colon)] = value;
  }
  return fields;
}

// "Aug 19, 2004 18:30:00.000000000 UTC" as an instant.
std::optional<DateTime> parse_pff_time(const std::string& text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Three letters and the terminating null, matching the %3s below.
  char month[4] = {};
  int day, year, hour, minute, second;
  unsigned long nanos;
  // All seven conversions must succeed. The closing " UTC" is not counted by sscanf, so a text
  // without it would still pass.
  if (std::sscanf(text.c_str(), "%3s %d, %d %d:%d:%d.%lu UTC", month, &day, &year, &hour, &minute, &second, &nanos) != 7)
    return std::nullopt;
  int m = 0;
  while (m < 12 && std::string_view(kMonths[m]) != month) ++m;
  if (m == 12) return std::nullopt;
  // Days since 1970 of a civil date.
  const int y = year - (m < 2 ? 1 : 0);
  // Counts years from March, which puts the leap day at the end of the year, in eras of 400 years
  // or 146097 days. For Aug 19, 2004: era 5, yoe 4, mp 5, doy 153 + 18 = 171, doe 1460 + 1 - 0 +
  // 171 = 1632, and so 730485 + 1632 - 719468 = 12649 days since 1970.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (m + 10) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  // days is 64 bits wide, so the product and the sum do not overflow for dates after 2038. The
  // example above, at 18:30:00, gives 1,092,940,200 seconds.
  return DateTime{days * 86400 + hour * 3600 + minute * 60 + second, static_cast<std::uint32_t>(nanos)};
}

std::string hex32(std::int32_t value) {
  char buffer[16];
  // The cast to unsigned makes a negative value print as its 32 bits: 2 gives 0x00000002 and -1
  // gives 0xffffffff.
  std::snprintf(buffer, sizeof buffer, "0x%08x", static_cast<std::uint32_t>(value));
  return buffer;
}

// The kind uses the names of the exported files without ".txt", so the test can compare the two
// directly.
struct OurItem {
  std::string kind;  // "Contact", "Appointment", "Task"
  OutlookMessage message;
};

void collect(const IndexedStore& store, const IndexedFolder& folder, std::vector<OurItem>& out) {
  // Takes the folder's own messages first, then goes down into its subfolders. The folder's
  // container class goes into each load, as the class of an item can depend on it. Messages that
  // do not load are passed over; if pffexport exported one of them, the test reports it as
  // unmatched.
  for (Nid nid : folder.message_nids) {
    auto message = store.load_message(nid, folder.container_class, false);
    if (!message) continue;
    OurItem item;
    item.message = std::move(*message);
    // Read from item.message, because the loaded message has been moved from by now.
    const std::string cls = item.message.message_class();
    // Prefixes are enough here, so subclasses such as "IPM.Contact.Custom" are compared too,
    // although they would get no details block.
    if (cls.starts_with("IPM.Contact")) item.kind = "Contact";
    else if (cls.starts_with("IPM.Appointment")) item.kind = "Appointment";
    else if (cls.starts_with("IPM.Task")) item.kind = "Task";
    else continue;
    out.push_back(std::move(item));
  }
  for (const IndexedFolder& sub : folder.subfolders) collect(store, sub, out);
}

// The differences between one of our items and pffexport's fields; empty
// when they agree on every field both know.
std::vector<std::string> compare(const OurItem& ours, const Fields& theirs) {
  std::vector<std::string> diffs;
  // A key that pffexport does not show counts as agreement, so only fields present on its side can
  // produce a difference.
  const auto text = [&](const std::string& key, const std::string& value) {
    auto it = theirs.find(key);
    if (it != theirs.end() && it->second != value) diffs.push_back(key + ": ours '" + value + "' theirs '" + it->second + "'");
  };
  const auto time = [&](const std::string& key, const std::optional<DateTime>& value) {
    auto it = theirs.find(key);
    if (it == theirs.end()) return;
    // Both sides are optional: a text that does not parse gives none and so differs from any time
    // we hold.
    if (parse_pff_time(it->second) != value) diffs.push_back(key + ": differs from '" + it->second + "'");
  };
  text("Message/Subject", ours.message.subject());
  if (ours.kind == "Contact") {
    const ContactItem c = contact_details(ours.message);
    text("Message/Display name", c.display_name);
    // An empty stored file-as reads as absent and falls back to the name.
    if (auto it = theirs.find("Contact/File under"); it != theirs.end() && it->second.empty()) {
      if (c.file_as != c.display_name) diffs.push_back("Contact/File under: ours '" + c.file_as + "', not the name");
    } else {
      text("Contact/File under", c.file_as);
    }
    text("Contact/Given name", c.given_name);
    text("Contact/Surname", c.surname);
    text("Contact/Initials", c.initials);
    text("Contact/Generational abbreviation", c.generation);
    text("Contact/Company name", c.company);
    text("Contact/Job title", c.job_title);
    text("Contact/Department name", c.department);
    text("Contact/Country", c.work_country);
    text("Contact/Locality", c.work_city);
    text("Contact/Business phone number 1", c.business_phone);
    text("Contact/Primary phone number", c.primary_phone);
    text("Contact/Mobile phone number", c.mobile_phone);
    text("Contact/Home phone number", c.home_phone);
    // No first address compares as an empty string, which agrees with a field shown empty.
    text("Contact/Email address 1", c.email_1 ? c.email_1->email_address : "");
  } else if (ours.kind == "Appointment") {
    const AppointmentItem a = appointment_details(ours.message);
    time("Appointment/Start time", a.start);
    time("Appointment/End time", a.end);
    text("Appointment/Location", a.location);
    // pffexport shows this field as eight hex digits, so our number is put into the same form
    // before the texts are compared; the task status below is treated alike.
    text("Appointment/Busy status", hex32(a.busy_status));
  } else if (ours.kind == "Task") {
    const TaskItem t = task_details(ours.message);
    text("Task/Status", hex32(t.status));
    // Compared as text, so the number has to be written without trailing zeros: a stored 0.5 must
    // read "0.5".
    text("Task/Percentage complete", shortest_decimal(t.percent_complete));
    text("Task/Actual effort", std::to_string(t.actual_effort));
    text("Task/Total effort", std::to_string(t.estimated_effort));
  }
  return diffs;
}

TEST(TypedViewsOracle, AgreeWithPffexport) {
  // pffexport is an outside tool, so a machine without it skips the test instead of failing it.
  if (!run("command -v pffexport >/dev/null")) GTEST_SKIP() << "pffexport missing";
  const fs::path samples = QX_SAMPLES_DIR;
  const char* archives[] = {
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/SampleContacts.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/PersonalStorage.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/hughbe/hughbe_Outlook.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/hughbe/backup_with_rules.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/rjohnsondev/java-libpst/dist-list.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/rjohnsondev/java-libpst/passworded.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/aranetic/process-pst/unsent_email.pst",
      "hughbe-PstReader/Tests/PstReaderTests/Resources/EDRM Enron Email Data Set/sample.pst",
  };
  // Looks for all the samples before the work directory is made or anything is exported.
  for (const char* archive : archives) QX_SKIP_WITHOUT_SAMPLE(samples / archive);
  // The process id keeps runs that go on at the same time apart, and remove_all clears what an
  // earlier run with the same id may have left.
  const fs::path work = fs::temp_directory_path() / ("qx_items_oracle_" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  std::map<std::string, int> compared;
  int index = 0;
  for (const char* archive : archives) {
    SCOPED_TRACE(archive);
    const fs::path source = samples / archive;
    // A number for each archive keeps the exports from mixing. pffexport adds ".export" to this
    // name, which is why the walk below starts there.
    const fs::path target = work / std::to_string(index++);
    ASSERT_TRUE(run("pffexport -q -t " + shell_quote(target.string()) + " " + shell_quote(source.string()) +
                    " >/dev/null 2>&1"));

    auto store = open_indexed_store_blocking(source, 0);
    ASSERT_TRUE(store.has_value()) << store.error().render();
    std::vector<OurItem> ours;
    collect(*store, store->root, ours);

    for (const auto& entry : fs::recursive_directory_iterator(target.string() + ".export")) {
      const std::string name = entry.path().filename().string();
      const std::string kind = name == "Contact.txt" ? "Contact" : name == "Appointment.txt" ? "Appointment"
                             : name == "Task.txt"    ? "Task"
                                                     : "";
      // Items embedded in attachments are not nodes of their own.
      if (kind.empty() || entry.path().string().find("/Attachments/") != std::string::npos) continue;
      const Fields theirs = parse_item_file(entry.path());
      const auto subject = theirs.find("Message/Subject");
      // Starts as the message for the case where no candidate has the subject, and is then
      // replaced by the differences of each candidate that fails, so the report shows those of the
      // last one tried.
      std::vector<std::string> first_diffs = {"no item of ours has this subject"};
      bool matched = false;
      // Subjects need not be unique, so every item of the same kind and subject is a candidate and
      // one full agreement is enough. An export without a subject field is tried against all items
      // of its kind.
      for (const OurItem& item : ours) {
        if (item.kind != kind) continue;
        if (subject != theirs.end() && item.message.subject() != subject->second) continue;
        std::vector<std::string> diffs = compare(item, theirs);
        if (diffs.empty()) {
          matched = true;
          break;
        }
        first_diffs = std::move(diffs);
      }
      EXPECT_TRUE(matched) << entry.path() << ": " << first_diffs.front();
      ++compared[kind];
    }
  }
  // Lower bounds on the items compared; without them the test would pass if the export held no
  // item files at all. A kind that was never counted reads as 0 here.
  EXPECT_GE(compared["Contact"], 15);
  EXPECT_GE(compared["Appointment"], 4);
  EXPECT_GE(compared["Task"], 1);
  fs::remove_all(work);
}

}  // namespace
}  // namespace qx

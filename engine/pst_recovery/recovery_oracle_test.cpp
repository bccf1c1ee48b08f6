// Recovery of the healthy samples against independent readers: pffexport
// must find as many items in our volume as in the source, pffinfo and
// readpst must open every volume, and the archive reader must read every
// item back property for property.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <future>
#include <regex>
#include <set>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "engine/pst_recovery/testing/store_snapshot.h"
#include "tests/samples.h"

namespace qx {
namespace {

using testing::have_tool;
using testing::MessageSnapshot;
using testing::quoted;
using testing::run_quiet;
using testing::TempDir;
namespace fs = std::filesystem;

// Items pffexport writes for an archive: its item folders outside
// attachment folders.
int pffexport_items(const fs::path& pst, const fs::path& work) {
  const std::string target = (work / "x").string();
  run_quiet("cd " + quoted(work) + " && pffexport -q -t x " + quoted(pst));
  const std::string count = "python3 -c \"import os,re,sys\np=re.compile(r'^[A-Za-z ]+[0-9]{5}$')\nn=0\n"
                            "for d,ds,fs in os.walk(sys.argv[1]):\n"
                            "  if '/Attachments' in d: continue\n"
                            "  n+=sum(1 for x in ds if p.match(x) and not x.startswith(('Attachment','Folder')))\n"
                            "print(n)\" " + testing::quoted(fs::path(target + ".export")) + " > " + quoted(work / "count.txt");
  if (std::system((count + " 2>/dev/null").c_str()) != 0) return -1;  // stdout goes to the count file
  auto bytes = testing::read_bytes(work / "count.txt");
  fs::remove_all(target + ".export");
  return std::atoi(std::string(bytes.begin(), bytes.end()).c_str());
}

// What pffexport's recovery mode finds: the item folders it writes into its
// .recovered and .orphans folders, and, from its log, the node id each of
// them was read from. It also takes earlier copies of table nodes
// (contents, search contents) for messages and writes the first row of
// such a table as one; those are counted apart.
using Headers = std::map<std::string, std::string>;

struct RecoveredByPffexport {
  int items = -1;        // item folders written, attachments aside
  int logged = 0;        // items the log names
  int from_tables = 0;   // of those, read from a table node
  std::vector<Headers> table_rows;  // the header fields pffexport wrote for those
  std::vector<Headers> messages;    // and for the items read from message nodes
};

// Whether a text file pffexport writes for an item holds its header
// fields (OutlookHeaders.txt, Appointment.txt, Contact.txt, ...).
bool is_header_file(const fs::path& file) {
  if (file.extension() != ".txt") return false;
  std::ifstream in(file);
  std::string first;
  return std::getline(in, first) && first == "Message:";
}

// The "Name: value" lines of the header file in an item folder pffexport
// writes.
Headers read_headers(const fs::path& item) {
  Headers out;
  static const std::regex field(R"(^([A-Za-z ]+):\t+(.*)$)");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(item, ec)) {
    if (!entry.is_regular_file() || !is_header_file(entry.path())) continue;
    std::ifstream in(entry.path());
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (std::regex_match(text, m, field)) out.emplace(m[1].str(), m[2].str());
    }
    break;
  }
  return out;
}

// The header fields of every item pffexport exports from a volume.
std::vector<Headers> exported_headers(const fs::path& pst, const fs::path& work) {
  run_quiet("cd " + quoted(work) + " && pffexport -q -t h " + quoted(pst));
  std::vector<Headers> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work / "h.export", ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && is_header_file(it->path())) out.push_back(read_headers(it->path().parent_path()));
  }
  fs::remove_all(work / "h.export");
  return out;
}

// Whether `row` describes one of `items`: the same subject and delivery
// time, and the same modification time where the row has one.
bool describes_one_of(const Headers& row, const std::vector<Headers>& items) {
  if (!row.count("Subject") || !row.count("Delivery time")) return false;
  return std::any_of(items.begin(), items.end(), [&](const Headers& item) {
    for (const char* key : {"Subject", "Delivery time", "Modification time"}) {
      auto want = row.find(key);
      if (want == row.end()) continue;
      auto have = item.find(key);
      if (have == item.end() || have->second != want->second) return false;
    }
    return true;
  });
}

RecoveredByPffexport pffexport_recovered_items(const fs::path& pst, const fs::path& work) {
  RecoveredByPffexport out;
  run_quiet("cd " + quoted(work) + " && pffexport -q -m recovered -t r -l r.log " + quoted(pst));
  const std::string count = "python3 -c \"import os,re,sys\np=re.compile(r'^[A-Za-z ]+[0-9]{5}$')\nn=0\n"
                            "for r in sys.argv[1:]:\n"
                            "  for d,ds,fs in os.walk(r):\n"
                            "    if '/Attachments' in d: continue\n"
                            "    n+=sum(1 for x in ds if p.match(x) and not x.startswith(('Attachment','Folder')))\n"
                            "print(n)\" " + quoted(work / "r.recovered") + " " + quoted(work / "r.orphans") + " > " +
                            quoted(work / "rcount.txt");
  if (std::system((count + " 2>/dev/null").c_str()) != 0) return out;  // stdout goes to the count file
  auto bytes = testing::read_bytes(work / "rcount.txt");
  out.items = std::atoi(std::string(bytes.begin(), bytes.end()).c_str());
  // "Processing email: 00001 (identifier: 2097188) in path: r.recovered/"
  const std::regex line(R"(^Processing ([a-z ]+): [0-9]+ \(identifier: ([0-9]+)\) in path: (.*)$)");
  const std::regex created(R"(^Created directory: (.*)\.$)");
  std::ifstream log(work / "r.log");
  bool table_item = false;  // the last item named came from a table node
  bool pending = false;     // its folder is not yet created
  for (std::string text; std::getline(log, text);) {
    std::smatch m;
    if (pending && std::regex_match(text, m, created)) {
      (table_item ? out.table_rows : out.messages).push_back(read_headers(work / m[1].str()));
      pending = false;
      continue;
    }
    if (!std::regex_match(text, m, line) || m[1] == "folder" || m[3].str().find("/Attachments/") != std::string::npos)
      continue;
    ++out.logged;
    const std::uint64_t type = std::stoull(m[2].str()) & 0x1F;
    table_item = type >= 0x0D && type <= 0x13;  // hierarchy .. search table nodes
    pending = true;
    if (table_item) ++out.from_tables;
  }
  fs::remove_all(work / "r.recovered");
  fs::remove_all(work / "r.orphans");
  fs::remove_all(work / "r.export");
  return out;
}

// Properties whose value the recovered item defines by rule, not by copy.
bool rule_defined(const std::string& key) {
  static const std::set<std::string> tags = {
      "0x0FFF:0102",  // entry id of the new store
      "0x0E08:0003",  // message size as written
      "0x0E07:0003",  // flags: has-attachment bit by rule (the read bit is compared below)
      "0x0E1B:000B",  // has-attachments, always set
      "0x0E06:0040",  // delivery time: the item's date when it had none
      "0x0039:0040", "0x3007:0040",  // submit and creation times: likewise
      "0x0017:0003",  // importance, normalised
      "0x0C1F:001F", "0x0C1A:001F",  // sender texts, always set
      "0x1000:001F",  // plain body: derived from HTML or RTF when missing
      "0x1013:0102", "0x1013:001F",  // HTML as decoded text
      "0x1009:0102",  // RTF: compared by its text
      "0x0E12:0102", "0x0E13:0102",  // the writer's own compact lists
      "0x001A:001F",  // class: the reader's default for the folder when absent
      "0x3FDE:0003",  // Internet code page: 65001 for the HTML now stored as UTF-8
  };
  return tags.count(key) != 0;
}

bool blank_subject(const MessageSnapshot& s) {
  return s.message.subject().find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string fingerprint(const MessageSnapshot& s) {
  auto get = [&](const std::string& key) {
    auto it = s.properties.find(key);
    return it == s.properties.end() ? std::string() : it->second.to_text(0x0102).value_or("");
  };
  std::string subject = get("0x0037:001F");
  if (subject.find_first_not_of(" \t\r\n") == std::string::npos) subject = "(Recovered Item)";
  return s.folder + "|" + get("0x300B:0102") + "|" + subject + "|" + get("0x3008:0040") + "|" +
         std::to_string(s.attachments.size());
}

struct ToolVerdict {
  std::string name;
  int pffinfo = -1;
  int readpst = -1;
  int source_items = -1;
  int recovered_items = -2;
};

TEST(RecoveryOracle, HealthySamplesKeepEveryItemPropertyForProperty) {
  QX_SKIP_WITHOUT_SAMPLES();
  const bool tools = have_tool("pffexport") && have_tool("pffinfo") && have_tool("readpst") && have_tool("python3");
  std::size_t checked = 0;
  std::vector<std::future<ToolVerdict>> checks;
  std::vector<TempDir> dirs;
  for (const fs::path& source : testing::sample_archives()) {
    if (fs::file_size(source) < 4096) continue;  // the HTML page named .pst
    SCOPED_TRACE(source.filename().string());
    TempDir dir;
    const fs::path out = dir.path() / "out.pst";
    auto result = finalize_recovered_pst(source.string(), out, dir.path().string(), 0, false, {}, {});
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->volumes.size(), 1u);
    EXPECT_EQ(result->summary.deleted_items, 0u);

    const auto before = testing::snapshot_store(source);
    const auto after = testing::snapshot_store(out);
    EXPECT_EQ(after.size(), before.size());
    std::multimap<std::string, const MessageSnapshot*> recovered;
    for (const auto& s : after) recovered.emplace(fingerprint(s), &s);
    for (const auto& s : before) {
      auto it = recovered.find(fingerprint(s));
      if (it == recovered.end()) {
        ADD_FAILURE() << "no recovered copy of '" << s.message.subject() << "' in " << s.folder;
        continue;
      }
      const MessageSnapshot& r = *it->second;
      recovered.erase(it);
      for (const auto& [key, value] : s.properties) {
        if (rule_defined(key)) continue;
        if (key == "0x0037:001F" && blank_subject(s)) continue;  // "(Recovered Item)"
        auto found = r.properties.find(key);
        if (found == r.properties.end()) {
          ADD_FAILURE() << "'" << s.message.subject() << "' lost " << key;
        } else if (found->second != value) {
          ADD_FAILURE() << "'" << s.message.subject() << "' changed " << key << ": "
                        << value.to_text(0x001F).value_or("?") << " -> " << found->second.to_text(0x001F).value_or("?");
        }
      }
      EXPECT_EQ(r.message.subject(), s.message.subject().empty() ? "(Recovered Item)" : s.message.subject());
      // A plain body the source lacked may be made from its HTML or RTF.
      if (!s.message.body_text().empty()) EXPECT_EQ(r.message.body_text(), s.message.body_text()) << s.message.subject();
      EXPECT_EQ(r.message.html_body(), s.message.html_body()) << s.message.subject();
      EXPECT_EQ(r.message.rtf_body(), s.message.rtf_body()) << s.message.subject();
      auto read_bit = [](const MessageSnapshot& m) {
        auto it = m.properties.find("0x0E07:0003");
        return it == m.properties.end() ? std::string("0") : it->second.to_text(0x0003).value_or("0");
      };
      if (s.properties.count("0x0E07:0003"))
        EXPECT_EQ(std::stoll(read_bit(r)) & 1, std::stoll(read_bit(s)) & 1) << "read state of " << s.message.subject();
      EXPECT_EQ(r.recipients, s.recipients) << s.message.subject();
      EXPECT_EQ(r.attachments, s.attachments) << s.message.subject();
      ++checked;
    }
    if (tools) {
      // The independent readers run in parallel over all samples below.
      checks.push_back(std::async(std::launch::async, [source, out, work = dir.path()] {
        ToolVerdict v{source.filename().string()};
        v.pffinfo = run_quiet("pffinfo " + quoted(out));
        fs::create_directories(work / "rp");
        v.readpst = run_quiet("readpst -q -j 0 -o " + quoted(work / "rp") + " " + quoted(out));
        fs::create_directories(work / "src");
        fs::create_directories(work / "dst");
        v.source_items = pffexport_items(source, work / "src");
        v.recovered_items = pffexport_items(out, work / "dst");
        return v;
      }));
      dirs.push_back(std::move(dir));
    }
  }
  EXPECT_GT(checked, 700u);
  for (auto& check : checks) {
    const ToolVerdict v = check.get();
    SCOPED_TRACE(v.name);
    EXPECT_EQ(v.pffinfo, 0);
    EXPECT_EQ(v.readpst, 0);
    EXPECT_EQ(v.recovered_items, v.source_items);
  }
}

// A deep scan finds, in every sample, at least as many deleted messages as
// pffexport's recovery mode reads from message nodes (older versions of
// messages included), and every item pffexport recovers is an item of our
// deep volume. pffexport also takes earlier copies of contents tables for
// messages and writes the first row of each as one: the summary columns of
// a message, no body, recipients or attachments. Each of those rows on the
// samples describes an item we write anyway (same subject, delivery and
// modification time), so an item made of it would repeat that item with
// nothing new. The files below fall short of pffexport's count by those
// rows alone:
//   sample1.pst, sample2.pst: the contents table of the one mail folder
//     before its message last changed; the row is that earlier version,
//     which we recover whole from its own message node.
//   dist-list.pst: the contents table of the calendar and a search
//     folder's contents table, both before the appointment last changed;
//     both rows are the earlier version we recover whole.
//   2003_high-encryption_quickquick 2.pst: the contents table of "Deleted
//     Items"; its row is one of the live "FW: Welcome..." messages.
TEST(RecoveryOracle, DeepScanFindsTheDeletedItemsOfTheIndependentReader) {
  QX_SKIP_WITHOUT_SAMPLES();
  if (!have_tool("pffexport") || !have_tool("python3")) GTEST_SKIP() << "pffexport missing";
  const std::set<std::string> short_by_table_rows = {"sample1.pst", "sample2.pst", "dist-list.pst",
                                                      "2003_high-encryption_quickquick 2.pst"};
  struct Count {
    std::string name;
    RecoveredByPffexport theirs;
    std::uint64_t ours = 0;
    std::vector<Headers> our_items;  // header fields of our deep volume's items
  };
  std::vector<std::future<Count>> runs;
  for (const fs::path& source : testing::sample_archives()) {
    if (fs::file_size(source) < 4096) continue;
    runs.push_back(std::async(std::launch::async, [source] {
      TempDir dir;
      Count c{source.filename().string()};
      c.theirs = pffexport_recovered_items(source, dir.path());
      auto result = finalize_recovered_pst(source.string(), dir.path() / "deep.pst", dir.path().string(), 0, true, {}, {});
      if (result) c.ours = result->summary.deleted_items;
      if (result) c.our_items = exported_headers(dir.path() / "deep.pst", dir.path());
      return c;
    }));
  }
  std::uint64_t theirs = 0, theirs_messages = 0, ours = 0, files = 0;
  std::string short_files;
  std::set<std::string> short_seen;
  for (auto& run : runs) {
    const Count c = run.get();
    ASSERT_GE(c.theirs.items, 0) << c.name;
    // The log names every item folder, so the split below covers them all.
    EXPECT_EQ(c.theirs.logged, c.theirs.items) << c.name;
    const std::uint64_t all = static_cast<std::uint64_t>(c.theirs.items);
    const std::uint64_t messages = all - static_cast<std::uint64_t>(c.theirs.from_tables);
    theirs += all;
    theirs_messages += messages;
    ours += c.ours;
    if (all > 0) ++files;
    EXPECT_GE(c.ours, messages) << c.name << ": fewer deleted items than pffexport recovers from message nodes";
    // Each item pffexport recovers, table rows included, is an item of our
    // deep volume: the same subject, delivery and modification time (an
    // earlier version differs from the live one in the last).
    EXPECT_EQ(c.theirs.table_rows.size(), static_cast<std::size_t>(c.theirs.from_tables)) << c.name;
    EXPECT_EQ(c.theirs.messages.size(), messages) << c.name;
    for (const auto* found : {&c.theirs.messages, &c.theirs.table_rows})
      for (const Headers& item : *found)
        EXPECT_TRUE(describes_one_of(item, c.our_items))
            << c.name << ": pffexport's recovered '" << (item.count("Subject") ? item.at("Subject") : "")
            << "' delivered " << (item.count("Delivery time") ? item.at("Delivery time") : "?")
            << " is no item of the deep volume";
    if (c.ours < all) {
      short_files += " " + c.name + " (" + std::to_string(c.ours) + " of " + std::to_string(all) + ", " +
                     std::to_string(c.theirs.from_tables) + " from tables)";
      short_seen.insert(c.name);
      EXPECT_TRUE(short_by_table_rows.count(c.name))
          << c.name << ": " << c.ours << " deleted items, pffexport " << all << " (" << c.theirs.from_tables
          << " from table nodes); not a file known to fall short by table rows alone";
    }
  }
  // A listed file that no longer falls short is taken off the list.
  for (const std::string& name : short_by_table_rows)
    EXPECT_TRUE(short_seen.count(name)) << name << " no longer falls short of pffexport; take it off the list";
  std::printf("[recovery deleted] deep scan %llu deleted items; pffexport -m recovered %llu items over %llu files"
              " (%llu from message nodes); fewer than pffexport in:%s\n",
              static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(theirs_messages),
              short_files.empty() ? " none" : short_files.c_str());
  EXPECT_GE(ours, theirs);
}

}  // namespace
}  // namespace qx

// Recovery of the healthy samples against independent readers: pffexport
// must find as many items in our volume as in the source, pffinfo and
// readpst must open every volume, and the archive reader must read every
// item back property for property.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/rtf_compressor.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "engine/pst_recovery/testing/store_snapshot.h"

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

// Message items pffexport's recovery mode finds (in its .recovered and
// .orphans folders).
int pffexport_recovered_items(const fs::path& pst, const fs::path& work) {
  run_quiet("cd " + quoted(work) + " && pffexport -q -m recovered -t r " + quoted(pst));
  const std::string count = "python3 -c \"import os,re,sys\np=re.compile(r'^[A-Za-z ]+[0-9]{5}$')\nn=0\n"
                            "for r in sys.argv[1:]:\n"
                            "  for d,ds,fs in os.walk(r):\n"
                            "    if '/Attachments' in d: continue\n"
                            "    n+=sum(1 for x in ds if p.match(x) and not x.startswith(('Attachment','Folder')))\n"
                            "print(n)\" " + quoted(work / "r.recovered") + " " + quoted(work / "r.orphans") + " > " +
                            quoted(work / "rcount.txt");
  if (std::system((count + " 2>/dev/null").c_str()) != 0) return -1;  // stdout goes to the count file
  auto bytes = testing::read_bytes(work / "rcount.txt");
  fs::remove_all(work / "r.recovered");
  fs::remove_all(work / "r.orphans");
  fs::remove_all(work / "r.export");
  return std::atoi(std::string(bytes.begin(), bytes.end()).c_str());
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

// A deep scan finds at least the deleted messages pffexport's recovery
// mode finds, over all samples (older versions of messages included).
TEST(RecoveryOracle, DeepScanFindsTheDeletedItemsOfTheIndependentReader) {
  if (!have_tool("pffexport") || !have_tool("python3")) GTEST_SKIP() << "pffexport missing";
  struct Count {
    std::string name;
    int theirs = 0;
    std::uint64_t ours = 0;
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
      return c;
    }));
  }
  std::uint64_t theirs = 0, ours = 0, files = 0;
  std::string short_files;
  for (auto& run : runs) {
    const Count c = run.get();
    ASSERT_GE(c.theirs, 0) << c.name;
    theirs += c.theirs;
    ours += c.ours;
    if (c.theirs > 0) ++files;
    if (c.ours < static_cast<std::uint64_t>(c.theirs))
      short_files += " " + c.name + " (" + std::to_string(c.ours) + " of " + std::to_string(c.theirs) + ")";
  }
  std::printf("[recovery deleted] deep scan %llu deleted items; pffexport -m recovered %llu messages over %llu files;"
              " fewer than pffexport in:%s\n",
              static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs),
              static_cast<unsigned long long>(files), short_files.empty() ? " none" : short_files.c_str());
  EXPECT_GE(ours, theirs);
}

}  // namespace
}  // namespace qx

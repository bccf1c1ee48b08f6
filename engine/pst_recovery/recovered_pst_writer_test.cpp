// The recovered-PST writer: folders only for items that arrive, volume
// roll-over and names, and that a failed or cancelled run leaves no file.
// Outputs are read back with the archive reader and handed to pffinfo.
#include "engine/pst_recovery/recovered_pst_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include <tbb/global_control.h>

#include "engine/common/binary_reader.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/pst_recovery/recovery_engine.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

using testing::have_tool;
using testing::quoted;
using testing::run_quiet;
using testing::TempDir;
namespace fs = std::filesystem;

RecoveredItem item(std::string subject) {
  RecoveredItem i;
  i.subject = std::move(subject);
  i.message_class = "IPM.Note";
  i.plain_body = "body of " + i.subject;
  return i;
}

// The folder tree of a written file, as "name[class]:items" lines, depth
// first below the top of the store.
void describe(const IndexedFolder& folder, const std::string& indent, std::vector<std::string>& out) {
  for (const IndexedFolder& sub : folder.subfolders) {
    out.push_back(indent + sub.display_name + "[" + sub.container_class + "]:" + std::to_string(sub.message_nids.size()));
    describe(sub, indent + "  ", out);
  }
}

std::vector<std::string> tree_of(const fs::path& pst) {
  auto store = open_indexed_store_blocking(pst, 0);
  EXPECT_TRUE(store) << (store ? "" : store.error().render());
  std::vector<std::string> out;
  if (store) describe(store->root, "", out);
  return out;
}

TEST(RecoveredVolumeName, NamesEveryPartBesideTheBase) {
  struct Case {
    fs::path base;
    std::uint64_t number;
    fs::path expected;
  };
  const Case cases[] = {
      {"/w/Mail.pst", 1, "/w/Mail_part_001.pst"},
      {"/w/Mail.pst", 1000, "/w/Mail_part_1000.pst"},
      {"/w/Mail", 2, "/w/Mail_part_002.pst"},
      {"/w/   .pst", 3, "/w/Recovered_part_003.pst"},
      {"Mail.PST", 12, "Mail_part_012.PST"},
      {"/w/a b.c.pst", 4, "/w/a b.c_part_004.pst"},
  };
  for (const Case& c : cases) EXPECT_EQ(recovered_volume_name(c.base, c.number), c.expected) << c.base;
}

TEST(RecoveryPstWriter, CreatesFoldersOnlyForItemsOrWhenKeptEmpty) {
  TempDir dir;
  const fs::path out = dir.path() / "out.pst";
  auto session = PstStreamSession::create(out);
  ASSERT_TRUE(session);
  RecoveryPstWriter writer(std::move(*session), out, 0);
  ASSERT_TRUE(writer.begin_folder("Empty shell", 0, 0, false));
  ASSERT_TRUE(writer.begin_folder("Empty child", 2, 0, false));
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.begin_folder("Calendar", 1, 0, false));
  ASSERT_TRUE(writer.begin_folder("Work", 3, 0, false));
  ASSERT_TRUE(writer.write_item(item("a task")));
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.begin_folder("Notes", 4, 0, true));
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.begin_folder("Odd kind", 200, 0, false));
  ASSERT_TRUE(writer.write_item(item("odd")));
  ASSERT_TRUE(writer.end_folder());
  EXPECT_EQ(writer.folder_count(), 4u);
  auto volumes = writer.finish();
  ASSERT_TRUE(volumes) << volumes.error();
  ASSERT_EQ(*volumes, std::vector<fs::path>{out});

  const std::vector<std::string> expected = {"Calendar[IPF.Appointment]:0", "  Work[IPF.Task]:1",
                                             "Notes[IPF.StickyNote]:0", "Odd kind[IPF.Note]:1"};
  auto tree = tree_of(out);
  // The writer's own special folders may come first; compare ours in order.
  std::vector<std::string> ours;
  for (const auto& line : tree)
    for (const auto& want : expected)
      if (line == want) ours.push_back(line);
  EXPECT_EQ(ours, expected) << ::testing::PrintToString(tree);
  for (const auto& line : tree) EXPECT_EQ(line.find("Empty"), std::string::npos) << line;
  if (have_tool("pffinfo")) {
    EXPECT_EQ(run_quiet("pffinfo " + quoted(out)), 0);
  }
}

TEST(RecoveryPstWriter, RollsOverIntoNumberedVolumesAndReopensTheFolderPath) {
  TempDir dir;
  const fs::path out = dir.path() / "Mail.pst";
  auto session = PstStreamSession::create(out);
  ASSERT_TRUE(session);
  // At most 304,128 bytes: every item after a volume's first rolls over.
  RecoveryPstWriter writer(std::move(*session), out, 300'000);
  ASSERT_TRUE(writer.begin_folder("Inbox", 0, 0, false));
  ASSERT_TRUE(writer.begin_folder("Sub", 0, 0, false));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.write_item(item("m" + std::to_string(i))));
  ASSERT_TRUE(writer.end_folder());
  ASSERT_TRUE(writer.end_folder());
  EXPECT_EQ(writer.folder_count(), 6u);  // the path, once per volume
  auto volumes = writer.finish();
  ASSERT_TRUE(volumes) << volumes.error();
  const std::vector<fs::path> expected = {dir.path() / "Mail_part_001.pst", dir.path() / "Mail_part_002.pst",
                                          dir.path() / "Mail_part_003.pst"};
  EXPECT_EQ(*volumes, expected);
  EXPECT_FALSE(fs::exists(out));
  for (const fs::path& volume : expected) {
    auto tree = tree_of(volume);
    EXPECT_NE(std::find(tree.begin(), tree.end(), "  Sub[IPF.Note]:1"), tree.end()) << ::testing::PrintToString(tree);
    if (have_tool("pffinfo")) {
      EXPECT_EQ(run_quiet("pffinfo " + quoted(volume)), 0) << volume;
    }
  }
}

TEST(FinalizeRecoveredPst, LeavesNoFileWhenTheEngineFailsOrIsCancelled) {
  TempDir dir;
  const fs::path not_a_pst = dir.path() / "page.pst";
  testing::write_bytes(not_a_pst, std::vector<std::uint8_t>(4096, 'x'));
  fs::create_directories(dir.path() / "work");
  const fs::path out = dir.path() / "work" / "out.pst";

  auto failed = finalize_recovered_pst(not_a_pst.string(), out, (dir.path() / "work").string(), 0, false, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No PST or OST structures"), std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_empty(dir.path() / "work"));

  const fs::path healthy = testing::sample("mooijtech-go-pst/data/support.pst");
  QX_SKIP_WITHOUT_SAMPLE(healthy);
  std::vector<RecoveryProgressEvent> events;
  std::atomic<int> polls = 0;  // polled from the reading threads too
  auto cancelled = finalize_recovered_pst(
      healthy.string(), out, (dir.path() / "work").string(), 0, false,
      [&](const RecoveryProgressEvent& e) { events.push_back(e); }, [&] { return ++polls > 3; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Recovery cancelled by user");
  EXPECT_TRUE(fs::is_empty(dir.path() / "work"));
}

TEST(FinalizeRecoveredPst, ReportsFinalizingAndCompletionAfterTheEngine) {
  QX_SKIP_WITHOUT_SAMPLE(testing::sample("mooijtech-go-pst/data/support.pst"));
  TempDir dir;
  const fs::path out = dir.path() / "out.pst";
  std::vector<RecoveryProgressEvent> events;
  auto result = finalize_recovered_pst(testing::sample("mooijtech-go-pst/data/support.pst").string(), out,
                                       dir.path().string(), 0, false,
                                       [&](const RecoveryProgressEvent& e) { events.push_back(e); }, {});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->volumes, std::vector<fs::path>{out});
  ASSERT_GE(events.size(), 2u);
  const auto& finalizing = events[events.size() - 2];
  EXPECT_EQ(finalizing.phase, "Finalizing repaired Outlook PST container...");
  EXPECT_EQ(finalizing.percentage, 98u);
  EXPECT_EQ(finalizing.detail, "Finalizing B-tree tables and AMAP allocation pages for " +
                                   std::to_string(result->summary.items) + " recovered items...");
  EXPECT_EQ(events.back().phase, "Forensic PST recovery completed");
  EXPECT_EQ(events.back().percentage, 100u);
  EXPECT_EQ(events.back().detail, "Restored " + std::to_string(result->summary.items) + " items across " +
                                      std::to_string(result->summary.folders) + " folders");
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].percentage, events[i - 1].percentage);
  // Only the output itself remains: no index or spill folder.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.pst"});
}

TEST(FinalizeRecoveredPst, CountsEachFolderOnceWhenTheOutputIsSplit) {
  TempDir dir;
  const fs::path source =
      testing::sample("hughbe-PstReader/Tests/PstReaderTests/Resources/aspose-email/Aspose_Email-for-Java/aspose_Outlook.pst");
  QX_SKIP_WITHOUT_SAMPLE(source);
  auto whole = finalize_recovered_pst(source.string(), dir.path() / "whole.pst", dir.path().string(), 0, false, {}, {});
  ASSERT_TRUE(whole) << whole.error();
  // Every volume after the first reopens the folder path of its items.
  auto split =
      finalize_recovered_pst(source.string(), dir.path() / "split.pst", dir.path().string(), 300'000, false, {}, {});
  ASSERT_TRUE(split) << split.error();
  ASSERT_EQ(whole->volumes.size(), 1u);
  ASSERT_GT(split->volumes.size(), 2u);
  EXPECT_EQ(split->summary.items, whole->summary.items);
  EXPECT_EQ(split->summary.folders, whole->summary.folders);
  // The items of each folder, summed over the split volumes, are those of
  // the whole one. (Folders kept although empty are created only until the
  // first roll-over.)
  auto items_by_folder = [](const std::vector<fs::path>& volumes) {
    std::map<std::string, int> out;
    for (const fs::path& volume : volumes)
      for (const auto& line : tree_of(volume)) {
        const auto colon = line.rfind(':');
        const int items = std::stoi(line.substr(colon + 1));
        if (items > 0) out[line.substr(0, colon)] += items;
      }
    return out;
  };
  const auto in_whole = items_by_folder(whole->volumes);
  EXPECT_GT(in_whole.size(), 3u);
  EXPECT_EQ(items_by_folder(split->volumes), in_whole);
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// Header runs in bytes no block covers come back from a deep scan as loose
// items, in file order, whichever piece of the scan (4 MB each, read on
// several threads) they fall in; a quick scan leaves them alone.
TEST(RecoverySlackScan, HeaderRunsBetweenBlocksComeBackInFileOrder) {
  TempDir dir;
  const fs::path source = dir.path() / "source.pst";
  {
    auto session = PstStreamSession::create(source);
    ASSERT_TRUE(session);
    RecoveryPstWriter writer(std::move(*session), source, 0);
    ASSERT_TRUE(writer.begin_folder("Inbox", 0, 0, false));
    ASSERT_TRUE(writer.write_item(item("kept")));
    ASSERT_TRUE(writer.end_folder());
    ASSERT_TRUE(writer.finish());
  }
  std::vector<std::uint8_t> bytes = testing::read_bytes(source);
  const std::size_t tail = bytes.size();
  bytes.resize(tail + (13u << 20), 0);
  const std::vector<std::pair<std::size_t, std::string>> runs = {
      {tail + 1000, "first"}, {tail + (4u << 20) + 77, "second"}, {tail + (9u << 20) + 5, "third"}};
  for (const auto& [at, subject] : runs) {
    const std::string text = "\r\nFrom: a" + subject + "@example.com\r\nTo: b@example.com\r\nSubject: slack " + subject +
                             "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nbody " + subject + "\r\n";
    std::copy(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  testing::write_bytes(source, bytes);

  for (const bool deep : {false, true}) {
    testing::MemorySink sink;
    auto summary = run_recovery(source.string(), deep, dir.path().string(), sink, {}, {});
    ASSERT_TRUE(summary) << summary.error();
    std::vector<std::string> loose;
    for (const auto& i : sink.items)
      if (i.item.subject.rfind("slack ", 0) == 0) loose.push_back(i.item.subject);
    if (deep) {
      EXPECT_EQ(loose, (std::vector<std::string>{"slack first", "slack second", "slack third"}));
    } else {
      EXPECT_TRUE(loose.empty());
    }
  }
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// With every B-tree page gone, a deep scan finds the messages as carved
// contexts and gives each back the subnode tree (recipients, long body) no
// node refers to any more. The data and subnode lists are read on the pool
// in runs of index positions: on one thread and on many the items, their
// recipients and bodies, and their order, are the same, over an index far
// longer than one run.
TEST(RecoveryCarvedContexts, ManyThreadsRelinkWhatOneThreadRelinks) {
  TempDir dir;
  const fs::path source = dir.path() / "source.pst";
  constexpr int kMessages = 3000;
  {
    auto session = PstStreamSession::create(source);
    ASSERT_TRUE(session);
    RecoveryPstWriter writer(std::move(*session), source, 0);
    ASSERT_TRUE(writer.begin_folder("Inbox", 0, 0, false));
    for (int i = 0; i < kMessages; ++i) {
      RecoveredItem m = item("carved " + std::to_string(i));
      m.recipients.push_back(MailRecipient::create("r" + std::to_string(i) + "@example.com", "R " + std::to_string(i), 1));
      // Long enough for a subnode of its own.
      m.plain_body = std::string(9000, static_cast<char>('a' + i % 26)) + std::to_string(i);
      ASSERT_TRUE(writer.write_item(std::move(m)));
    }
    ASSERT_TRUE(writer.end_folder());
    ASSERT_TRUE(writer.finish());
  }
  // B-tree pages (512 bytes, type 0x80 or 0x81 twice in the trailer and
  // the trailer's CRC of the page) zeroed. The CRC keeps a message's bytes
  // that only look like such a trailer (the store's key is new each run, so
  // they come and go) out of the damage.
  std::vector<std::uint8_t> bytes = testing::read_bytes(source);
  int zeroed = 0;
  for (std::size_t at = 0x4400; at + 512 <= bytes.size(); at += 512) {
    const std::uint8_t type = bytes[at + 496];
    const std::span<const std::uint8_t> page(bytes.data() + at, 496);
    if ((type == 0x80 || type == 0x81) && bytes[at + 497] == type &&
        ndb_crc(page) == load_le<std::uint32_t>(bytes.data() + at + 500)) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 512, 0);
      ++zeroed;
    }
  }
  ASSERT_GT(zeroed, 10);
  testing::write_bytes(source, bytes);

  auto recover = [&](std::size_t threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    testing::MemorySink sink;
    auto summary = run_recovery(source.string(), true, dir.path().string(), sink, {}, {});
    EXPECT_TRUE(summary) << summary.error();
    std::vector<std::string> out;
    for (const auto& i : sink.items) {
      std::string line = i.item.subject + "|" + std::to_string(i.item.plain_body.size());
      for (const MailRecipient& r : i.item.recipients) line += "|" + r.email_address;
      out.push_back(std::move(line));
    }
    return out;
  };
  const std::vector<std::string> one = recover(1);
  const std::vector<std::string> many = recover(8);
  EXPECT_EQ(many, one);
  // Each message came back whole: its recipient and its long body are in
  // the subnode tree the scan gave back to it.
  std::set<std::string> whole;
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    whole.insert("carved " + n + "|" + std::to_string(9000 + n.size()) + "|r" + n + "@example.com");
  }
  std::set<std::string> found(many.begin(), many.end());
  std::size_t back = 0;
  for (const std::string& w : whole) back += found.contains(w);
  EXPECT_EQ(back, whole.size());
}

}  // namespace
}  // namespace qx

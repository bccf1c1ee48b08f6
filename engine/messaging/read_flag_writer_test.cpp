// The read-flag write-back changes the flag in place and nothing else:
// `cmp -l` must show differences only inside the two patched blocks, and an
// independent reader must see the new flag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "engine/messaging/indexed.h"
#include "engine/pst_writer/pst_oracle_corpus.h"
#include "engine/ndb/pst_reader.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/messaging/read_flag_writer.h"
#include "engine/ndb/source.h"
#include "engine/ltp/table_context.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Offsets of the 8 KB-aligned windows in which two files differ.
std::set<std::uint64_t> changed_windows(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::set<std::uint64_t> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) out.insert(i / 64);
  return out;
}

std::string pff_flags_line(const fs::path& pst, const fs::path& work) {
  const std::string target = (work / "pff").string();
  fs::remove_all(target + ".export");
  if (std::system(("pffexport -q -t '" + target + "' '" + pst.string() + "' >/dev/null 2>&1").c_str()) != 0) return "export failed";
  for (const auto& e : fs::recursive_directory_iterator(target + ".export")) {
    if (e.path().filename() != "OutlookHeaders.txt") continue;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Flags:", 0) == 0) return line;
  }
  return "no flags";
}

// The message flags of the single row of Inbox's contents table, read
// through this project's reader.
std::int32_t listed_flags(const fs::path& pst) {
  auto store = open_indexed_store_blocking(pst, 1 << 30);
  if (!store || store->root.subfolders.empty()) return -1;
  PstSource source = *open_pst_source(store->input);
  PstReader reader = store->make_reader(source);
  const std::optional<NbtEntry> contents = store->index.nbt.find((store->root.subfolders[0].nid & ~Nid{0x1F}) | 0x0E);
  if (!contents) return -1;
  auto rows = read_table_context(reader, contents->subnode_bid, contents->data_bid);
  if (!rows || rows->size() != 1 || !rows->front().count(0x0E070003)) return -1;
  return rows->front().at(0x0E070003).as_i32_or(-1);
}

class ReadFlagWriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_read_flag_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pst_ = dir_ / "archive.pst";
    auto session = PstStreamSession::create(pst_);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    OutlookMessage m = oracle::mail("[m1] unread message", "body", 0);  // flags 0: unread
    m.attachments.push_back(oracle::attachment("a.bin", 100, 1));
    ASSERT_TRUE(session->add_message(m));
    ASSERT_TRUE(session->finalize());
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, pst_;
};

TEST_F(ReadFlagWriteBack, PatchesOnlyTheFlagBlocks) {
  const auto before = slurp(pst_);
  auto outcome = patch_read_flag(pst_, "0x200024", true);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(*outcome, ReadFlagOutcome::Written);
  const auto after = slurp(pst_);
  ASSERT_EQ(before.size(), after.size());
  // The property context block and the contents-table row block: the flag
  // value and each block's CRC, nothing else.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < before.size(); ++i) differing += before[i] != after[i];
  EXPECT_GE(differing, 2u);
  EXPECT_LE(differing, 2u * (1 + 4));
  EXPECT_LE(changed_windows(before, after).size(), 4u);

  // The folder's contents row carries the new flag too (listings read it).
  EXPECT_EQ(listed_flags(pst_), 0x11);
  if (std::system("command -v pffexport >/dev/null 2>&1") == 0) {
    EXPECT_EQ(pff_flags_line(pst_, dir_), "Flags:\t\t\t\t\t0x00000011 (Read, Has attachments)");
    EXPECT_EQ(std::system(("pffinfo '" + pst_.string() + "' >/dev/null 2>&1").c_str()), 0);
  }
  // Back to unread.
  ASSERT_EQ(*patch_read_flag(pst_, "0x200024", false), ReadFlagOutcome::Written);
  EXPECT_EQ(slurp(pst_), before);
}

TEST_F(ReadFlagWriteBack, WritesNothingWhenThereIsNothingToPatch) {
  const auto before = slurp(pst_);
  struct Case {
    const char* key;
    bool read;
    ReadFlagOutcome outcome;
  };
  const Case cases[] = {
      {"0x200024", false, ReadFlagOutcome::AlreadySet},  // already unread
      {"0x200044", true, ReadFlagOutcome::NotFound},     // no such message
      {"0x8022", true, ReadFlagOutcome::NotFound},       // a folder, not a message
      {"not an id", true, ReadFlagOutcome::NotFound},
  };
  for (const auto& c : cases) {
    auto outcome = patch_read_flag(pst_, c.key, c.read);
    ASSERT_TRUE(outcome) << c.key;
    EXPECT_EQ(*outcome, c.outcome) << c.key;
  }
  EXPECT_EQ(slurp(pst_), before);
  EXPECT_FALSE(write_back_read_flag(dir_ / "missing.pst", "0x200024", true));
}

TEST_F(ReadFlagWriteBack, RefusesABlockWhoseCrcDoesNotMatch) {
  // A block whose bytes no longer match its stored CRC is left alone, and so
  // is the rest: nothing is written.
  auto bytes = slurp(pst_);
  const auto before = bytes;
  // Find the block whose trailer names the message's property context by
  // patching once on a copy and seeing which window changes.
  const fs::path copy = dir_ / "copy.pst";
  fs::copy_file(pst_, copy);
  ASSERT_EQ(*patch_read_flag(copy, "0x200024", true), ReadFlagOutcome::Written);
  const auto changed = changed_windows(bytes, slurp(copy));
  ASSERT_FALSE(changed.empty());
  // Break the stored data of the first changed window's block without
  // fixing its CRC.
  bytes[*changed.begin() * 64] ^= 0xFF;
  std::ofstream(pst_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
  auto outcome = patch_read_flag(pst_, "0x200024", true);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ReadFlagOutcome::NotPatchable);
  EXPECT_EQ(slurp(pst_), bytes);
}

// Damaged archives give an error or a refusal, never a crash or a write
// outside the two flag blocks.
TEST_F(ReadFlagWriteBack, DamagedArchivesAreRefusedSafely) {
  const auto original = slurp(pst_);
  const fs::path copy = dir_ / "damaged.pst";
  for (std::size_t step = 0; step < 160; ++step) {
    auto bytes = original;
    const std::size_t at = (step * 2654435761u) % bytes.size();
    bytes[at] ^= static_cast<std::uint8_t>(0x5A + step);
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    auto outcome = patch_read_flag(copy, "0x200024", true);
    if (outcome && *outcome == ReadFlagOutcome::Written) {
      EXPECT_LE(changed_windows(bytes, slurp(copy)).size(), 4u) << at;
    } else {
      EXPECT_EQ(slurp(copy), bytes) << at;
    }
  }
}

TEST(ReadFlagWriteBackSample, PatchesAnArchiveFromAnotherWriter) {
  const fs::path sample = fs::path(QX_SAMPLES_DIR) / "hughbe-PstReader/Tests/PstReaderTests/Resources/aranetic/process-pst/unsent_email.pst";
  if (!fs::exists(sample) || std::system("command -v pffexport >/dev/null 2>&1") != 0) GTEST_SKIP();
  const fs::path dir = fs::temp_directory_path() / ("qx_read_flag_sample_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path pst = dir / "sample.pst";
  fs::copy_file(sample, pst);
  const auto before = slurp(pst);
  const std::string flags_before = pff_flags_line(pst, dir);
  // The sample's messages are numbered from 0x200024 up.
  bool patched = false;
  for (std::uint32_t nid = 0x200024; nid < 0x200024 + 32 * 40 && !patched; nid += 32) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", nid);
    auto outcome = patch_read_flag(pst, key, true);
    ASSERT_TRUE(outcome) << outcome.error().render();
    patched = *outcome == ReadFlagOutcome::Written;
  }
  const auto after = slurp(pst);
  ASSERT_TRUE(patched);
  EXPECT_LE(changed_windows(before, after).size(), 4u);
  EXPECT_NE(pff_flags_line(pst, dir), flags_before);
  EXPECT_EQ(std::system(("pffinfo '" + pst.string() + "' >/dev/null 2>&1").c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx

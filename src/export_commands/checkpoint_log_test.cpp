/*
 * Runs the log against real files in a temporary folder and compares both the exact bytes written
 * and what a second open reads back. Most cases finish or close one log before opening the next on
 * the same path, which is how they imitate consecutive runs. Others write the file by hand to feed
 * the reader forms that the writer does not produce.
 */
#include "src/export_commands/checkpoint_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qx {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and log path, with helpers that go around the log to set or
// inspect the raw bytes.
class CheckpointLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart; the removal
    // below clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("qx_ckpt_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // "sub" is not created here, so tests that begin with open() also show that it makes the
    // parent folder.
    path_ = dir_ / "sub" / ".incremental_test.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps "\r" and "\n" as given, which the line-form cases rely on.
  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path path_;
};

// The expected number is the first 8 of the 20 digest bytes, with the first byte on top.
TEST(Sha1Key64, KnownValue) { EXPECT_EQ(sha1_key64("abc"), 0xa9993e364706816aull); }

TEST_F(CheckpointLogTest, ReadsEveryLineForm) {
  write_file(
      "h:00000000000000ff,0123456789ABCDEF\n"
      "  h: 1 , ,+2  \r\n"
      "h:xyz,3,-,+,10000000000000000\n"
      "h:\n"
      "\n"
      "abc\n");
  const CheckpointLog log = CheckpointLog::open(path_, true);
  // Two keys come from the first line, 1 and 2 from the second, 3 from the third and the hash of
  // "abc" from the last. "xyz", "-", "+" and the 17-digit piece are skipped without losing the 3
  // beside them.
  EXPECT_EQ(log.loaded_count(), 6u);
  for (std::uint64_t key : {0xffull, 0x0123456789abcdefull, 1ull, 2ull, 3ull, 0xa9993e364706816aull})
    EXPECT_TRUE(log.was_loaded(key)) << std::hex << key;
}

TEST_F(CheckpointLogTest, AppendsNewKeysOnceAndDeletesWhenCompleted) {
  {
    CheckpointLog log = CheckpointLog::open(path_, true);
    const std::uint64_t keys[] = {255, 255};
    log.append_keys(keys);
    log.append_keys(keys);
    const std::uint64_t more[] = {255, 0x0123456789abcdefull};
    log.append_keys(more);
    EXPECT_TRUE(log.contains(0x0123456789abcdefull));
    EXPECT_FALSE(log.was_loaded(0x0123456789abcdefull));
    log.finish(false);
  }
  // Three calls leave two lines: the second call had nothing new, and the third wrote only the key
  // that was not 255.
  EXPECT_EQ(read_file(), "h:00000000000000ff\nh:0123456789abcdef\n");
  {
    CheckpointLog log = CheckpointLog::open(path_, true);
    EXPECT_EQ(log.loaded_count(), 2u);
    const std::uint64_t again[] = {255};
    log.append_keys(again);
    // Deletes the file although this run added nothing, because removal depends on the completed
    // flag and not on new keys.
    log.finish(true);
  }
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CheckpointLogTest, CloseKeepsACompletedRunsKeysBehindItsMark) {
  {
    CheckpointLog log = CheckpointLog::open(path_, true);
    const std::uint64_t keys[] = {1, 2};
    log.append_keys(keys);
    log.close(true);
  }
  EXPECT_EQ(read_file(), "h:0000000000000001,0000000000000002\nc:\n");
  EXPECT_TRUE(checkpoint_log_complete(path_));
  CheckpointLog next = CheckpointLog::open(path_, true);
  EXPECT_EQ(next.loaded_count(), 2u) << "the mark is no key";
  EXPECT_TRUE(next.contains(2));
  // Puts an "i:" line behind the mark, so the mark is no longer the last line and the file counts
  // as unfinished again.
  next.record_intent(3);
  next.close(false);
  EXPECT_FALSE(checkpoint_log_complete(path_)) << "a run that stopped early wrote after the mark";
  EXPECT_FALSE(checkpoint_log_complete(dir_ / "missing.log"));
}

TEST_F(CheckpointLogTest, OffTouchesNothing) {
  write_file("h:00000000000000ff\n");
  CheckpointLog log = CheckpointLog::open(path_, false);
  EXPECT_EQ(log.loaded_count(), 0u);
  const std::uint64_t keys[] = {1};
  log.append_keys(keys);
  // Passing true would delete the file if the log were on; the unchanged content shows that the
  // switch guards removal as well as writing.
  log.finish(true);
  EXPECT_EQ(read_file(), "h:00000000000000ff\n");
  CheckpointLog none = CheckpointLog::open(dir_ / "absent.log", false);
  none.finish(true);
  EXPECT_FALSE(fs::exists(dir_ / "absent.log"));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST_F(CheckpointLogTest, IntentsStayOpenUntilTheirKeyIsDoneOrWithdrawn) {
  {
    CheckpointLog log = CheckpointLog::open(path_, true);
    log.record_intent(1);
    log.record_intent(2, {.size = 4096, .folder_key = 0xabcull});
    log.record_intent(3, {.size = 10});
    const std::uint64_t done[] = {1};
    log.append_keys(done);
    log.record_intent(1);  // done already: nothing written
    log.finish(false);
  }
  EXPECT_EQ(read_file(),
            "i:0000000000000001\n"
            "i:0000000000000002:4096:0000000000000abc\n"
            "i:0000000000000003:10\n"
            "h:0000000000000001\n");
  {
    CheckpointLog log = CheckpointLog::open(path_, true);
    EXPECT_TRUE(log.was_loaded(1));
    // The file holds both an "i:" and an "h:" line for key 1, and the done key wins.
    EXPECT_FALSE(log.open_intent(1));
    auto two = log.open_intent(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size, 4096u);
    EXPECT_EQ(two->folder_key, 0xabcull);
    // Keys 2 and 3 remain; the loaded intent of key 1 is filtered out because the key is done.
    EXPECT_EQ(log.open_intents().size(), 2u);
    // A later intent of the same key replaces the earlier one.
    log.record_intent(3, {.size = 99});
    const std::uint64_t gone[] = {2};
    log.clear_intents(gone);
    log.finish(false);
  }
  CheckpointLog log = CheckpointLog::open(path_, true);
  EXPECT_FALSE(log.open_intent(2));
  ASSERT_TRUE(log.open_intent(3));
  // The file now has two "i:" lines for key 3, with sizes 10 and 99, and replay keeps the later
  // one.
  EXPECT_EQ(log.open_intent(3)->size, 99u);
  // Intent lines are not done keys, and broken ones are dropped.
  EXPECT_EQ(log.loaded_count(), 1u);
}

TEST_F(CheckpointLogTest, BrokenIntentLinesAreDropped) {
  // In turn: a key that is not hexadecimal, a size with a sign, one field too many, and a short
  // key that reads well.
  write_file("i:zz\ni:0000000000000005:-1\ni:0000000000000006:1:2:3\ni:7:12\n");
  CheckpointLog log = CheckpointLog::open(path_, true);
  EXPECT_EQ(log.open_intents().size(), 1u);
  EXPECT_TRUE(log.open_intent(7));
  EXPECT_EQ(log.loaded_count(), 0u);
}

TEST_F(CheckpointLogTest, NeverReadsOrWritesThroughASymbolicLink) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "h:00000000000000ff\n";
  fs::create_directories(path_.parent_path());
  fs::create_symlink(victim, path_);
  CheckpointLog log = CheckpointLog::open(path_, true);
  EXPECT_EQ(log.loaded_count(), 0u);
  const std::uint64_t keys[] = {1};
  // The key is accepted in memory, but opening through the link failed, so there is no descriptor
  // to write it to.
  log.append_keys(keys);
  log.finish(false);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "h:00000000000000ff\n");
}

}  // namespace
}  // namespace qx

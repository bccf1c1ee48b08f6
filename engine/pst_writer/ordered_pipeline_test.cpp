// The writer's pipeline: messages encoded on the worker pool must land in
// the file exactly as when each is written on the calling thread, whatever
// the order the encodings end in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/clock.h"
#include "engine/messaging/indexed.h"
#include "engine/pst_writer/ordered_pipeline.h"
#include "engine/pst_writer/pst_oracle_corpus.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

TEST(OrderedPipeline, FinishesRunInSubmitOrderWithinTheBoundAndStopAtTheFirstError) {
  constexpr int kJobs = 400;
  constexpr std::size_t kMaxJobs = 8;
  std::vector<int> finished;
  std::atomic<int> in_hand{0};
  std::atomic<int> most_in_hand{0};
  {
    OrderedPipeline pipeline(kMaxJobs, 1u << 20);
    std::mt19937 random(7);
    for (int i = 0; i < kJobs; ++i) {
      const int sleep_us = static_cast<int>(random() % 200);
      const int now = ++in_hand;
      most_in_hand = std::max(most_in_hand.load(), now);
      auto work = [sleep_us] { std::this_thread::sleep_for(std::chrono::microseconds(sleep_us)); };
      auto finish = [i, &finished, &in_hand]() -> Result<void> {
        finished.push_back(i);
        --in_hand;
        return {};
      };
      ASSERT_TRUE(pipeline.submit(1, std::move(work), std::move(finish)));
    }
    ASSERT_TRUE(pipeline.drain());
  }
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(finished[static_cast<std::size_t>(i)], i);
  // One more than the bound: the count is raised before submit waits.
  EXPECT_LE(most_in_hand.load(), static_cast<int>(kMaxJobs) + 1);

  // An error stops every later finish and comes back from submit or drain;
  // a job whose work throws fails the same way.
  for (const bool throws : {false, true}) {
    OrderedPipeline pipeline(4, 1u << 20);
    std::vector<int> ran;
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
      auto work = [i, throws] {
        if (throws && i == 10) throw std::runtime_error("no memory");
      };
      auto finish = [i, &ran]() -> Result<void> {
        ran.push_back(i);
        if (i == 10) return fail(EngineError::invalid_data("job 10"));
        return {};
      };
      refused = !pipeline.submit(1, std::move(work), std::move(finish));
    }
    auto drained = pipeline.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().render(), throws ? "invalid operation: encoding failed: no memory" : "invalid data or format: job 10");
    std::vector<int> expected;
    for (int i = 0; i < (throws ? 10 : 11); ++i) expected.push_back(i);
    EXPECT_EQ(ran, expected);
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The oracle archive (which the writer's oracle test hands to pffexport and
// readpst through this same path), then a message whose attachment is read
// from its source as it is written and one too large to encode in memory:
// both are written whole in their turn.
Result<void> write_archive(const fs::path& path, bool parallel) {
  PstStreamOptions options;
  options.contents_rows_in_memory = 64;
  options.record_key = Guid{{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  options.parallel_encoding = parallel;
  auto session = TRY(PstStreamSession::create(path, options));
  TRY(oracle::write_oracle_corpus(session, oracle::CorpusOptions{300}));
  TRY(session.add_folder("Large", "IPF.Note"));
  OutlookMessage lazy = oracle::mail("read as written", "body", 1);
  const Binary bytes = oracle::pattern_bytes(100'000, 5);
  MailAttachment streamed = MailAttachment::create("streamed.bin", Binary{}, "application/octet-stream");
  streamed.content = AttachmentData::lazy(bytes.size(), [bytes](const AttachmentData::SliceSink& sink) -> Result<void> {
    for (std::size_t at = 0; at < bytes.size(); at += 7000)
      TRY(sink(std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(7000, bytes.size() - at))));
    return {};
  });
  lazy.attachments.push_back(std::move(streamed));
  TRY(session.add_message(std::move(lazy)));
  OutlookMessage big = oracle::mail("too large to hold twice", "body", 2);
  big.attachments.push_back(oracle::attachment("big.bin", 17u << 20, 9));
  TRY(session.add_message(std::move(big)));
  TRY(session.add_message(oracle::mail("after the large ones", "body", 3)));
  return session.finalize();
}

TEST(PstStreamSession, MessagesEncodedOnThePoolGiveTheSameFileAsOneAtATime) {
  const fs::path dir = fs::temp_directory_path() / ("qx_pipeline_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  FixedClockForTesting clock(DateTime{1709647629, 0});
  auto serial = write_archive(dir / "serial.pst", false);
  ASSERT_TRUE(serial) << serial.error().render();
  auto parallel = write_archive(dir / "parallel.pst", true);
  ASSERT_TRUE(parallel) << parallel.error().render();
  const std::string a = file_bytes(dir / "serial.pst");
  const std::string b = file_bytes(dir / "parallel.pst");
  EXPECT_GT(a.size(), 22u << 20);
  EXPECT_TRUE(a == b) << "the files differ (" << a.size() << " and " << b.size() << " bytes)";
  fs::remove_all(dir);
}

// Folders opened and closed while messages are encoded on the pool: a
// tree of many small folders (empty ones, nested ones, a large message
// between two closes) must give the file that writing each message at
// once gives, with every message listed in the folder it was given in.
struct TreeWritten {
  std::string bytes;
  std::vector<std::pair<std::string, std::vector<Nid>>> folders;  // path, its messages' nids
};

Result<TreeWritten> write_tree_archive(const fs::path& path, bool parallel) {
  PstStreamOptions options;
  options.contents_rows_in_memory = 4;
  options.record_key = Guid{{9, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16}};
  options.parallel_encoding = parallel;
  TreeWritten out;
  auto session = TRY(PstStreamSession::create(path, options));
  std::mt19937 random(11);
  std::uint32_t next_nid = 0x10001;
  int index = 0;
  auto messages = [&](std::size_t at, std::size_t count) -> Result<void> {
    for (std::size_t i = 0; i < count; ++i, ++index) {
      OutlookMessage m = oracle::mail("m" + std::to_string(index), std::string(random() % 3000, 'x'), index);
      if (random() % 5 == 0) m.attachments.push_back(oracle::attachment("a.bin", 1 + random() % 40000, index));
      // Too large to encode in memory: placed whole in its turn.
      if (index % 301 == 150) m.attachments.push_back(oracle::attachment("big.bin", 17u << 20, index));
      TRY(session.add_message(std::move(m)));
      out.folders[at].second.push_back(static_cast<Nid>(next_nid++ << 5 | 0x04));
    }
    return {};
  };
  std::function<Result<void>(const std::string&, int)> folder = [&](const std::string& above,
                                                                     int depth) -> Result<void> {
    const std::string name = "f" + std::to_string(out.folders.size());
    TRY(session.add_folder(name, "IPF.Note"));
    const std::size_t at = out.folders.size();
    out.folders.emplace_back(above + "/" + name, std::vector<Nid>{});
    TRY(messages(at, random() % 4 == 0 ? 0 : random() % 40));
    const int children = depth < 3 ? static_cast<int>(random() % 4) : 0;
    for (int c = 0; c < children; ++c) TRY(folder(out.folders[at].first, depth + 1));
    // Messages after the subfolders still belong to this folder.
    TRY(messages(at, random() % 3));
    return session.close_folder();
  };
  for (int top = 0; top < 12; ++top) TRY(folder("", 0));
  TRY(session.finalize());
  out.bytes = file_bytes(path);
  for (auto& [at, nids] : out.folders) std::sort(nids.begin(), nids.end());
  return out;
}

void list_folders(const IndexedFolder& folder, const std::string& at,
                  std::vector<std::pair<std::string, std::vector<Nid>>>& out) {
  for (const IndexedFolder& child : folder.subfolders) {
    const std::string path = at + "/" + child.display_name;
    std::vector<Nid> nids = child.message_nids;
    std::sort(nids.begin(), nids.end());
    out.emplace_back(path, nids);
    list_folders(child, path, out);
  }
}

TEST(PstStreamSession, ManyNestedFoldersGiveTheSameFileOnThePoolAndListEveryMessageWhereItWasGiven) {
  const fs::path dir = fs::temp_directory_path() / ("qx_pipeline_tree_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  FixedClockForTesting clock(DateTime{1709647629, 0});
  auto serial = write_tree_archive(dir / "serial.pst", false);
  ASSERT_TRUE(serial) << serial.error().render();
  auto parallel = write_tree_archive(dir / "parallel.pst", true);
  ASSERT_TRUE(parallel) << parallel.error().render();
  EXPECT_GT(serial->folders.size(), 40u);
  EXPECT_TRUE(serial->bytes == parallel->bytes)
      << "the files differ (" << serial->bytes.size() << " and " << parallel->bytes.size() << " bytes)";

  auto store = open_indexed_store_blocking(dir / "parallel.pst", 1 << 30);
  ASSERT_TRUE(store) << store.error().render();
  std::vector<std::pair<std::string, std::vector<Nid>>> listed;
  list_folders(store->root, "", listed);
  auto expected = parallel->folders;
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  fs::remove_all(dir);
}

// A message whose attachment data is read from its archive as it is
// written fails by itself, at once, and leaves nothing listed; the session
// goes on with the next one.
TEST(PstStreamSession, AMessageWhoseSourceFailsIsLeftOutAndTheRestWritten) {
  const fs::path dir = fs::temp_directory_path() / ("qx_pipeline_fail_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto session = PstStreamSession::create(dir / "x.pst");
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    ASSERT_TRUE(session->add_message(oracle::mail("before", "body", 1)));
    OutlookMessage m = oracle::mail("broken attachment", "body", 2);
    MailAttachment a = MailAttachment::create("a.bin", Binary{}, "application/octet-stream");
    a.content = AttachmentData::lazy(10, [](const AttachmentData::SliceSink&) -> Result<void> {
      return fail(EngineError::invalid_data("block 0x40 unreadable"));
    });
    m.attachments.push_back(std::move(a));
    auto added = session->add_message(std::move(m));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().render(), "invalid data or format: block 0x40 unreadable");
    ASSERT_TRUE(session->add_message(oracle::mail("after", "body", 3)));
    ASSERT_TRUE(session->finalize());
    EXPECT_EQ(session->messages_written(), 2u);
  }
  auto store = open_indexed_store_blocking(dir / "x.pst", 1 << 30);
  ASSERT_TRUE(store) << store.error().render();
  std::size_t listed = 0;
  for (const auto& folder : store->root.subfolders)
    if (folder.display_name == "Inbox") listed = folder.message_nids.size();
  EXPECT_EQ(listed, 2u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx

#include "src/pst_commands/search_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "src/engine_dispatch/test_support.h"
#include "src/pst_commands/test_archives.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/session_state.h"
#include "engine/search/index_build.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_archives::big_archive;

class SearchCommand : public ::testing::Test {
 protected:
  void SetUp() override { engine_.session_state = std::make_shared<ArchiveSessionState>(); }
  void TearDown() override { drop_scan_session_cache(*engine_.session_state); }

  json search(const std::string& folder, const std::string& query, std::uint64_t take,
              std::optional<CancellationToken> token = CancellationToken()) {
    return testing::run_on(pool_, search_messages_command(big_archive().string(), folder, query, take, false, token,
                                                          engine_, reporter_));
  }
  std::vector<json> batches() const {
    std::vector<json> out;
    for (const auto& line : events_->lines())
      if (line.starts_with("PROGRESS_JSON:")) out.push_back(json::parse(line.substr(14)));
    return out;
  }

  asio::thread_pool pool_{2};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  ProgressReporter reporter_{events_};
  EngineState engine_;
};

TEST_F(SearchCommand, FolderSelectorsLimitsAndReplies) {
  // Blank text: no archive is even opened.
  EXPECT_EQ(testing::run_on(pool_, search_messages_command("/no/such.pst", "", "   ", 0, false, CancellationToken(),
                                                           engine_, reporter_)),
            json::array());
  for (const std::string all : {"", "  ", "ALL", " all ", "__all__", "__ALL__"}) {
    json found = search(all, "Message 4", 0);
    ASSERT_TRUE(found.is_array()) << all << found.dump();
    EXPECT_EQ(found.size(), 61u) << all;  // 4, 40-49, 400-449
  }
  EXPECT_EQ(search("All Mail", "message", 0), (json{{"error", "Folder not found"}}));
  EXPECT_EQ(search("Big", "MESSAGE 44", 0), search("Big", "message 44", 0));
  EXPECT_EQ(search("Big", "message", 0).size(), 450u);
  EXPECT_EQ(search("Big", "message", 5).size(), 5u);
  json five = search("Big", "message", 5);
  EXPECT_EQ(five[0]["subject"], "Message 0");

  events_ = std::make_shared<testing::RecordingEvents>();
  reporter_ = ProgressReporter(events_);
  json all = search("__ALL__", "message", 250);
  ASSERT_EQ(all.size(), 250u);
  std::vector<std::size_t> sizes;
  for (const json& b : batches()) {
    if (b["type"] != "search_results_batch") continue;
    EXPECT_EQ(b["folderId"], "__ALL__");
    EXPECT_EQ(b["query"], "message");
    EXPECT_EQ(b["pstPath"], big_archive().string());
    sizes.push_back(b["results"].size());
  }
  std::size_t sent = 0;
  for (auto s : sizes) {
    EXPECT_LE(s, 100u);
    sent += s;
  }
  EXPECT_EQ(sent, 250u);

  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(search("", "message", 0, cancelled), json::array());
}

TEST_F(SearchCommand, IndexedAndScannedAnswersAreEqual) {
  // The first search opens the archive, which starts no build here (no
  // starter installed), so build directly and compare.
  ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
  const json scanned = search("", "age 1", 0);
  ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
  std::shared_ptr<IndexedStore> store;
  {
    SessionLock lock(*engine_.session_state);
    store = find_cached_store_by_path(*engine_.session_state, big_archive().string());
  }
  ASSERT_TRUE(store);
  ASSERT_TRUE(build_search_index(*store, {}, search_index_dir()).value());
  EXPECT_EQ(search("", "age 1", 0), scanned);
  EXPECT_EQ(scanned.size(), 111u);
}

}  // namespace
}  // namespace qx

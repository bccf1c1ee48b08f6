// The migration frame with a road of the test's own: concurrency bound,
// folding of outcomes, failures never checkpointed, duplicates, cancellation
// and the look-up of items an interrupted run may have delivered.
#include "src/migrate_commands/migration_run.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/test_support.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/migration_keys.h"
#include "src/migrate_commands/migrate_test_support.h"
#include "src/recovery/session_state.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FixtureFolder;

// A target that keeps Message-IDs per folder path.
class FakeRoad : public MigrationRoad {
 public:
  std::size_t sessions = 3;
  std::set<std::string> fail_ids;          // uploads of these answer an error
  std::string cancel_after_id;             // the token is cancelled when this one is sent
  std::optional<CancellationToken> cancel;
  std::map<std::string, std::multiset<std::string>> stored;  // folder -> Message-IDs
  std::atomic<int> in_flight{0}, max_in_flight{0}, sends{0}, lookups{0};
  // Set once two uploads were in flight at once, or after half a minute
  // without (the overlap check then fails instead of the test hanging).
  CancellationToken overlapped;
  std::thread give_up{[this] {
    if (!overlapped.wait_for(std::chrono::seconds(30))) overlapped.cancel();
  }};
  std::mutex mutex;

  ~FakeRoad() override {
    overlapped.cancel();
    give_up.join();
  }

  asio::awaitable<std::expected<void, std::string>> login() override { co_return std::expected<void, std::string>{}; }

  void walk(const IndexedFolder& folder, const std::string& path, bool inherited, ArchivePreparation& prep) {
    if (!prep.visited.insert(folder.entry_id).second) return;
    const bool selected = folder_is_selected(folder, prep.options, inherited);
    if (selected && !folder.message_nids.empty())
      prep.jobs.push_back({prep.identity, folder.message_nids, folder.container_class, path, prep.handle});
    for (const IndexedFolder& child : folder.subfolders) walk(child, path + "/" + child.display_name, selected, prep);
  }
  asio::awaitable<void> prepare_archive(ArchivePreparation prep) override {
    walk(prep.archive.root, "Root", false, prep);
    co_return;
  }
  asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken&) override { co_return sessions; }

  asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) override {
    const std::string id = internet_message_id(item.message).value_or("");
    const int now = ++in_flight;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    // The first uploads wait until two are on the wire together, so that a
    // run that sends them side by side is seen doing so on any machine.
    if (now >= 2) overlapped.cancel();
    if (sessions >= 2) co_await overlapped.wait_cancelled();
    --in_flight;
    std::lock_guard lock(mutex);
    if (item.uncertain) {
      ++lookups;
      if (stored[item.target].contains(id)) co_return UploadOutcome::success();
    }
    if (token.is_cancelled()) co_return UploadOutcome::aborted();
    if (fail_ids.contains(id)) co_return UploadOutcome::failure("refused " + id);
    ++sends;
    stored[item.target].insert(id);
    if (id == cancel_after_id && cancel) cancel->cancel();
    co_return UploadOutcome::success();
  }
  asio::awaitable<void> logout() override { co_return; }

  std::size_t total_stored() {
    std::size_t n = 0;
    for (auto& [k, v] : stored) n += v.size();
    return n;
  }
};

class MigrationRun : public testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    pst_ = dir_ / "a.pst";
    // 50 messages in Inbox: batches of 24, 24 and 2.
    testing::write_fixture_pst(pst_, {{"Inbox", 50, {{"Sub", 3}}}, {"Other", 2}});
  }

  MigrationRunSpec spec(std::string query = "{}") {
    MigrationRunSpec s;
    s.label = "Test IMAP";
    s.warning_label = "IMAP";
    s.uploading_status = [](std::size_t n) { return "Uploading (" + std::to_string(n) + ")"; };
    s.cancel_reply = "Migration cancelled by user.";
    s.success_message = [](std::uint64_t n) { return "Migration completed: " + std::to_string(n) + " messages."; };
    s.checkpoint_path = dir_ / "log" / ".incremental_test.log";
    s.archive_paths = {pst_.string()};
    s.options = ExportFilters::from_query(query);
    return s;
  }
  json run(MigrationRunSpec s, FakeRoad& road, std::optional<CancellationToken> token = std::nullopt) {
    return testing::run_on(pool_, run_migration(engine_, reporter_, token, std::move(s), road));
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : events_->lines())
      if (l.starts_with("STATUS: [IMAP Warning]")) out.push_back(l);
    return out;
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  ProgressReporter reporter_{events_};
  EngineState engine_;
  fs::path pst_;
};

TEST_F(MigrationRun, UploadsEverythingWithinTheBound) {
  FakeRoad road;
  EXPECT_EQ(run(spec(), road), (json{{"success", true}, {"message", "Migration completed: 55 messages."}}));
  EXPECT_EQ(road.stored["Root/Inbox"].size(), 50u);
  EXPECT_EQ(road.stored["Root/Inbox/Sub"].size(), 3u);
  EXPECT_EQ(road.stored["Root/Other"].size(), 2u);
  EXPECT_LE(road.max_in_flight.load(), 3);
  EXPECT_GE(road.max_in_flight.load(), 2) << "uploads overlap";
  const auto lines = events_->lines();
  EXPECT_EQ(lines[0], "STATUS: Connecting to Test IMAP...");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "STATUS: Uploading (3)"), lines.end());
  EXPECT_EQ(lines.back(), "PROGRESS:100|55|55");
  EXPECT_FALSE(fs::exists(dir_ / "log" / ".incremental_test.log")) << "not incremental: no log";
}

TEST_F(MigrationRun, FailuresAreNeverCheckpointedAndExactlyThoseAreRetried) {
  FakeRoad road;
  road.fail_ids = {testing::fixture_message_id("Inbox", 7), testing::fixture_message_id("Sub", 1)};
  const std::string query = R"({"incrementalBackup": true})";
  const std::string partial = run(spec(query), road)["message"];
  EXPECT_EQ(partial.rfind("Migration completed: 53 of 55 messages; 2 failed: refused <", 0), 0u) << partial;
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_EQ(warnings()[0].rfind("STATUS: [IMAP Warning] Skipped item: refused ", 0), 0u) << warnings()[0];
  ASSERT_TRUE(fs::exists(dir_ / "log" / ".incremental_test.log")) << "a run with failures keeps its log";

  road.fail_ids.clear();
  road.sends = 0;
  EXPECT_EQ(run(spec(query), road)["message"], "Migration completed: 2 messages.");
  EXPECT_EQ(road.sends.load(), 2);
  EXPECT_EQ(road.total_stored(), 55u);
  EXPECT_TRUE(checkpoint_log_complete(dir_ / "log" / ".incremental_test.log")) << "kept, marked complete";

  // A run after a complete one sends nothing again.
  road.sends = 0;
  EXPECT_EQ(run(spec(query), road)["message"], "Migration completed: 0 messages.");
  EXPECT_EQ(road.sends.load(), 0);
  EXPECT_EQ(road.total_stored(), 55u);
}

TEST_F(MigrationRun, DuplicatesGoOnce) {
  const fs::path twin = dir_ / "twin.pst";
  testing::write_fixture_pst(twin, {{"Inbox", 4}});
  fs::copy_file(twin, dir_ / "copy.pst");
  FakeRoad road;
  // The same messages in two archives: other checkpoint keys, one duplicate key.
  auto s = spec(R"({"excludeDuplicates": true})");
  s.archive_paths = {twin.string(), (dir_ / "copy.pst").string()};
  EXPECT_EQ(run(s, road)["message"], "Migration completed: 4 messages.");
  FakeRoad all;
  s.options.exclude_duplicates = false;
  EXPECT_EQ(run(s, all)["message"], "Migration completed: 8 messages.");
}

TEST_F(MigrationRun, CancelKeepsTheLogWithEveryFinishedUpload) {
  FakeRoad road;
  CancellationToken token;
  road.cancel = token;
  road.cancel_after_id = testing::fixture_message_id("Inbox", 30);
  const std::string query = R"({"incrementalBackup": true})";
  EXPECT_EQ(run(spec(query), road, token), (json{{"error", "Migration cancelled by user."}}));
  // Uploads run side by side, so a few that started before the one that
  // cancels may be aborted: how many finished depends on timing, but some
  // did and not all.
  const std::size_t sent = road.total_stored();
  EXPECT_GE(sent, 1u);
  EXPECT_LT(sent, 55u);
  // The next run sends exactly the rest.
  FakeRoad& again = road;
  again.cancel.reset();
  again.sends = 0;
  EXPECT_EQ(run(spec(query), again)["success"], true);
  EXPECT_EQ(again.total_stored(), 55u);
  for (const auto& [folder, ids] : again.stored)
    for (const auto& id : ids) EXPECT_EQ(ids.count(id), 1u) << folder << " " << id;
}

TEST_F(MigrationRun, AnOpenIntentIsLookedForBeforeItIsSentAgain) {
  // An interrupted run delivered Inbox 0 and 1 and recorded their intents
  // but not their keys.
  const auto store = testing::open_fixture(pst_);
  const std::string identity = source_identity(*store);
  const IndexedFolder* inbox = find_special_folder_by_name(store->root, "Inbox");
  ASSERT_NE(inbox, nullptr);
  {
    CheckpointLog log = CheckpointLog::open(dir_ / "log" / ".incremental_test.log", true);
    log.record_intent(checkpoint_key(identity, inbox->message_nids[0]));
    log.record_intent(checkpoint_key(identity, inbox->message_nids[1]));
    log.finish(false);
  }
  FakeRoad road;
  road.stored["Root/Inbox"].insert(testing::fixture_message_id("Inbox", 0));
  EXPECT_EQ(run(spec(R"({"incrementalBackup": true})"), road)["message"], "Migration completed: 55 messages.");
  EXPECT_EQ(road.lookups.load(), 2);
  EXPECT_EQ(road.sends.load(), 54) << "the copy found is not sent again";
  EXPECT_EQ(road.stored["Root/Inbox"].count(testing::fixture_message_id("Inbox", 0)), 1u);
}

}  // namespace
}  // namespace qx

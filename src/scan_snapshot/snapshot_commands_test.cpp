/*
 * Drives both commands end to end on sample archives: save, swap in a fresh session state, load,
 * then check the replies, the streamed folder batches, the workspace files and the session's maps.
 * The fixture gives each test its own folder with a custom workspace, and a recorder that can also
 * cancel a token in the middle of a listing. Without the sample archives the tests are skipped.
 */
#include "src/scan_snapshot/snapshot_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "src/engine_dispatch/test_support.h"
#include "src/pst_commands/commands.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/session_state.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kSamples = QX_SAMPLES_DIR;
const fs::path kLorem = kSamples / "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst";
const fs::path kSmall = kSamples / "aquasync-ruby-msg/test/pst/attachAndInline.pst";

// Records the lines, and cancels a token once `trigger` folder batches went out.
class Events : public testing::RecordingEvents {
 public:
  // Records first, so the batch that triggers the cancellation is among the recorded lines too.
  // The counter drops only for folder batches and only while a token is set; starting at 1, it
  // fires on the first batch.
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
    RecordingEvents::emit_to(window, event, payload);
    if (cancel_on_batch && payload.get<std::string>().find("\"folders_batch\"") != std::string::npos &&
        --batches_left == 0)
      cancel_on_batch->cancel();
  }
  // A copy of the token given to load; cancelling the copy is seen by the running command.
  std::optional<CancellationToken> cancel_on_batch;
  int batches_left = 1;
};

class SnapshotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kLorem) || !fs::exists(kSmall)) GTEST_SKIP() << "sample archives missing";
    dir_ = fs::temp_directory_path() / ("qx_snapcmd_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run of the same test may have left; the test name in the path
    // keeps the tests apart.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ws");
    engine_.session_state = std::make_shared<ArchiveSessionState>();
    engine_.session_state->custom_workspace = dir_ / "ws";
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped, when no session state was made yet.
    if (engine_.session_state) drop_scan_session_cache(*engine_.session_state);
    fs::remove_all(dir_);
  }
  json run(asio::awaitable<json> work) { return testing::run_on(pool_, std::move(work)); }
  json save(std::string save_path, std::string query, std::string pst) {
    return run(save_scan_info_command(save_path, query, pst, token_, engine_, reporter_));
  }
  // A token given here takes the place of the fixture's own, which no test cancels.
  json load(std::string path, std::optional<CancellationToken> token = std::nullopt) {
    return run(load_scan_info_command(path, token ? token : token_, engine_, reporter_));
  }
  std::vector<json> folder_batches(const std::string& pst) const {
    std::vector<json> out;
    for (const auto& line : events_->lines())
      if (line.starts_with("PROGRESS_JSON:")) {
        // The prefix "PROGRESS_JSON:" is 14 characters long; the rest of the line is the JSON
        // document.
        json j = json::parse(line.substr(14));
        if (j["type"] == "folders_batch" && j["pstPath"] == pst) out.push_back(j);
      }
    return out;
  }
  // Counts restored volumes only: a lease beside a volume has another extension and is left out.
  std::size_t restored_files() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "ws"))
      if (e.path().filename().string().starts_with(".qxscan_") && e.path().extension() == ".pst") ++n;
    return n;
  }

  fs::path dir_;
  asio::thread_pool pool_{2};
  // Must stay above reporter_, whose initializer reads it; members are built in the order they are
  // declared.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  ProgressReporter reporter_{events_};
  EngineState engine_;
  std::optional<CancellationToken> token_ = CancellationToken();
};

TEST_F(SnapshotCommands, RequestChecks) {
  EXPECT_EQ(save("  ", "", ""), (json{{"error", "Destination .qxscan path is required."}}));
  EXPECT_EQ(save((dir_ / "s").string(), "", " "), (json{{"error", "No scanned PST/OST archive is loaded."}}));
  const std::string missing = (dir_ / "never.pst").string();
  const json query = {{"pstPaths", {kLorem.string(), missing}}};
  // The first archive passes although this test never listed it, so the error names only the
  // missing one.
  EXPECT_EQ(save((dir_ / "s").string(), query.dump(), ""),
            (json{{"error", "No active scanned data found for '" + missing + "'."}}));
  // The refusal comes before the save job, so no file may appear under the completed name either.
  EXPECT_FALSE(fs::exists(dir_ / "s.qxscan"));
  EXPECT_EQ(load("   "), (json{{"error", "Please select a .qxscan file."}}));
  // The folder exists but is no regular file, and gets the same text as a missing path.
  EXPECT_EQ(load(dir_.string()), (json{{"error", "Selected .qxscan file does not exist."}}));
  EXPECT_EQ(load((dir_ / "none.qxscan").string()), (json{{"error", "Selected .qxscan file does not exist."}}));
}

TEST_F(SnapshotCommands, SavedArchivesLoadAndBrowseUnderTheirOwnPaths) {
  const json query = {{"pstPaths", {kLorem.string(), kSmall.string()}}};
  // The destination has no extension and the reply shows the completed name. The last argument
  // plays no part because the query lists archives.
  json saved = save((dir_ / "both").string(), query.dump(), "ignored");
  ASSERT_EQ(saved, (json{{"success", true}, {"path", (dir_ / "both.qxscan").string()}}));
  // The tree as read from the original archive, kept to compare with the restored one.
  const json before = run(list_folders_command(kLorem.string(), std::nullopt, engine_, reporter_, std::nullopt, false));

  // A fresh session state: nothing of the first one is known.
  drop_scan_session_cache(*engine_.session_state);
  engine_.session_state = std::make_shared<ArchiveSessionState>();
  engine_.session_state->custom_workspace = dir_ / "ws";
  json loaded = load((dir_ / "both.qxscan").string());
  ASSERT_TRUE(loaded.value("success", false)) << loaded.dump();
  ASSERT_EQ(loaded["loadedFiles"].size(), 2u);
  EXPECT_EQ(loaded["loadedFiles"][0], (json{{"pstPath", kLorem.string()}, {"name", kLorem.filename().string()},
                                             {"scanMode", "fast"}, {"extraParts", json::array()}}));
  EXPECT_EQ(loaded["loadedFiles"][1]["pstPath"], kSmall.string());
  EXPECT_FALSE(folder_batches(kLorem.string()).empty());
  EXPECT_FALSE(folder_batches(kSmall.string()).empty());
  EXPECT_EQ(restored_files(), 2u);
  {
    // Held in a block of its own, so the lock is released before the next command works on the
    // same state.
    SessionLock lock(*engine_.session_state);
    EXPECT_EQ(engine_.session_state->recovered_primary_volume.at(kLorem.string()).parent_path(), dir_ / "ws");
  }
  // Browsing by the original path reads the restored volume: same tree.
  const json after = run(list_folders_command(kLorem.string(), std::nullopt, engine_, reporter_, std::nullopt, true));
  EXPECT_EQ(after, before);
  // The workspace clean-up leaves registered volumes alone.
  (void)cleanup_recovery_workspace_files(*engine_.session_state, false);
  EXPECT_EQ(restored_files(), 2u);
}

// The files of the custom workspace, by name.
std::set<std::string> workspace_files(const fs::path& folder) {
  // Regular files of the top level only, volumes and leases alike, so a comparison with the empty
  // set shows that neither is left.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  return names;
}

// remove-pst deletes what the archive left in a custom workspace, restored
// from a snapshot or written by a recovery: its volumes and their leases.
TEST_F(SnapshotCommands, RemovedArchivesTakeTheirVolumesAndLeasesFromACustomWorkspace) {
  const json query = {{"pstPaths", {kLorem.string(), kSmall.string()}}};
  ASSERT_TRUE(save((dir_ / "both").string(), query.dump(), "").value("success", false));
  drop_scan_session_cache(*engine_.session_state);
  // Empties the workspace so that the counts below see only what the load writes. The names were
  // collected beforehand, so no directory is being walked while its files go.
  for (const auto& name : workspace_files(dir_ / "ws")) fs::remove(dir_ / "ws" / name);
  engine_.session_state = std::make_shared<ArchiveSessionState>();
  engine_.session_state->custom_workspace = dir_ / "ws";
  ASSERT_TRUE(load((dir_ / "both.qxscan").string()).value("success", false));
  ASSERT_EQ(restored_files(), 2u);

  // A copy of one archive recovered beside them, on the import road.
  const fs::path copy = dir_ / "imported.pst";
  fs::copy_file(kSmall, copy);
  ASSERT_TRUE(run(list_folders_command(copy.string(), std::nullopt, engine_, reporter_, ScanMode::Fast, true))
                  .contains("folders"));
  const auto loaded = workspace_files(dir_ / "ws");
  // One lease for each archive: two restored from the snapshot and one recovered by the import.
  EXPECT_EQ(std::count_if(loaded.begin(), loaded.end(), [](const std::string& n) { return n.ends_with(".lease"); }), 3)
      << ::testing::PrintToString(loaded);

  for (const fs::path& archive : {kLorem, kSmall, copy}) {
    SCOPED_TRACE(archive.filename().string());
    // The reply counts the volume alone; that its lease went as well shows in the empty workspace
    // checked after the loop.
    EXPECT_EQ(remove_pst_command(*engine_.session_state, archive.string())["filesRemoved"], 1);
  }
  EXPECT_EQ(workspace_files(dir_ / "ws"), std::set<std::string>{}) << "left in the workspace";
  // Only the workspace copy is deleted; the imported source archive stays where it was.
  EXPECT_TRUE(fs::exists(copy));
}

TEST_F(SnapshotCommands, CancelledLoadUnregistersAndDeletesEverything) {
  const json query = {{"pstPaths", {kLorem.string(), kSmall.string()}}};
  ASSERT_TRUE(save((dir_ / "both.qxscan").string(), query.dump(), "").value("success", false));
  CancellationToken token;
  // The first folder batch belongs to the first archive. By then both archives' volumes are on
  // disk but only the first is registered, so undo has to delete more than it unregisters.
  events_->cancel_on_batch = token;
  json reply = load((dir_ / "both.qxscan").string(), token);
  EXPECT_EQ(reply, (json{{"error", "Load scan cancelled by user."}}));
  EXPECT_EQ(restored_files(), 0u);
  // Taken after load has returned; the maps are read under the same lock the commands use to
  // change them.
  SessionLock lock(*engine_.session_state);
  EXPECT_FALSE(engine_.session_state->recovered_primary_volume.contains(kLorem.string()));
  EXPECT_FALSE(engine_.session_state->recovered_volumes.contains(kLorem.string()));
}

}  // namespace
}  // namespace qx

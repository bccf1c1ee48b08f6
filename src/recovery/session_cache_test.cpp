#include "src/recovery/session_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/user_paths/user_paths.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;

class SessionCache : public ::testing::Test {
 protected:
  // Inserts a live entry under `key` the way an open does.
  void insert(const std::string& key, std::uint64_t estimated, std::uint64_t source, bool in_memory) {
    PendingOpenGuard* guard;
    {
      SessionLock lock(*state_);
      guard = new PendingOpenGuard(state_, key);
    }
    LiveStoreEntry entry;
    entry.opened_path = key;
    entry.estimated_bytes = estimated;
    entry.source_bytes = source;
    entry.in_memory = in_memory;
    guard->insert(std::move(entry), limits_);
    delete guard;
  }
  void register_build(const std::string& key) {
    state_->index_builds[key] = IndexBuildRegistration{CancellationToken(), 0};
  }
  std::vector<std::string> live_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : state_->open_stores) {
      if (std::holds_alternative<LiveStoreEntry>(entry)) keys.push_back(key);
    }
    return keys;
  }
  void touch(const std::string& key) { (void)find_cached_store_by_path(*state_, key); }

  std::shared_ptr<ArchiveSessionState> state_ = std::make_shared<ArchiveSessionState>();
  CacheLimits limits_;
};

TEST_F(SessionCache, NinthEntryEvictsTheLeastRecentlyUsedAndCancelsItsBuild) {
  for (int i = 0; i < 8; ++i) insert("a" + std::to_string(i), 1000, 10, false);
  touch("a0");  // a1 is now the oldest
  register_build("a1");
  CancellationToken build = state_->index_builds["a1"].token;
  insert("a8", 1000, 10, false);
  auto keys = live_keys();
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "a1"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "a0"), 1);
  EXPECT_TRUE(build.is_cancelled());
  EXPECT_FALSE(state_->index_builds.contains("a1"));
}

TEST_F(SessionCache, BudgetsAndVictimChoice) {
  // One entry alone never evicts, however large.
  insert("huge", 5ull * 1024 * kMiB, 0, false);
  EXPECT_EQ(live_keys(), std::vector<std::string>{"huge"});
  // A second one over the estimate budget: the older goes, never the new one.
  insert("next", 1, 0, false);
  EXPECT_EQ(live_keys(), std::vector<std::string>{"next"});

  // Only the source budget exceeded: the memory image goes first, even
  // when a file-backed entry is older.
  state_->open_stores.clear();
  insert("file_old", 10, 100, false);
  insert("memory_newer", 10, 200 * kMiB, true);
  insert("memory_newest", 10, 60 * kMiB, true);
  auto keys = live_keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"file_old", "memory_newest"}));
}

TEST_F(SessionCache, LoadAllowanceIsWhatIsLeftOfTheSourceBudget) {
  EXPECT_EQ(load_allowance(*state_, 256 * kMiB, 64 * kMiB), 64 * kMiB);
  insert("m1", 1, 220 * kMiB, true);
  EXPECT_EQ(load_allowance(*state_, 256 * kMiB, 64 * kMiB), 36 * kMiB);
  insert("m2", 1, 36 * kMiB, true);
  EXPECT_EQ(load_allowance(*state_, 256 * kMiB, 64 * kMiB), 0u);
}

TEST_F(SessionCache, ReleasedGuardRemovesOnlyItsOwnPendingEntryAndWakesWaiters) {
  OpenEvent event;
  {
    std::optional<PendingOpenGuard> guard;
    {
      SessionLock lock(*state_);
      guard.emplace(state_, "x.pst");
    }
    event = guard->event();
    EXPECT_TRUE(std::holds_alternative<PendingStoreEntry>(state_->open_stores.at("x.pst")));
    EXPECT_FALSE(event.is_cancelled());
  }
  EXPECT_TRUE(event.is_cancelled());
  EXPECT_FALSE(state_->open_stores.contains("x.pst"));

  // A guard whose entry was replaced (the snapshot loader dropped it and
  // another open began) leaves the newer entry alone.
  std::optional<PendingOpenGuard> old_guard;
  {
    SessionLock lock(*state_);
    old_guard.emplace(state_, "y.pst");
    state_->open_stores.erase("y.pst");
  }
  insert("y.pst", 1, 1, false);
  old_guard.reset();
  EXPECT_EQ(live_keys(), std::vector<std::string>{"y.pst"});
}

TEST_F(SessionCache, ScanSessionsAndRestoredScans) {
  const fs::path dir = fs::temp_directory_path() / ("qx_scan_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path healthy = dir / "healthy.pst";
  const fs::path volume1 = dir / "v1.pst";
  const fs::path volume2 = dir / "v2.pst";
  for (const auto& p : {healthy, volume1, volume2}) std::ofstream(p) << "x";

  auto direct = find_scan_session(*state_, healthy.string());
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->volumes, std::vector<fs::path>{healthy});

  auto missing = find_scan_session(*state_, "/nowhere/gone.pst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No active scanned data found for '/nowhere/gone.pst'.");

  EXPECT_EQ(restore_loaded_scan(*state_, "src.pst", {}, false, {}).error(), "Loaded scan contains no recovered volumes.");
  EXPECT_TRUE(state_->recovered_volumes.empty());

  // A source recovered before: the old volume's cached store is dropped.
  state_->recovered_primary_volume["src.pst"] = volume1;
  state_->recovered_volumes["src.pst"] = {volume1};
  state_->scan_modes["src.pst"] = 0;
  insert(volume1.string(), 1, 1, false);
  insert("src.pst", 1, 1, false);
  insert("other.pst", 1, 1, false);
  ASSERT_TRUE(restore_loaded_scan(*state_, "src.pst", {volume2, volume1}, true, {}));
  EXPECT_EQ(live_keys(), std::vector<std::string>{"other.pst"});
  EXPECT_EQ(state_->recovered_primary_volume["src.pst"], volume2);
  EXPECT_EQ(state_->scan_modes["src.pst"], 1);
  EXPECT_TRUE(fs::exists(volume1));  // forgotten, not deleted

  fs::remove(volume2);
  auto record = find_scan_session(*state_, "src.pst");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->volumes, std::vector<fs::path>{volume1});
  EXPECT_TRUE(record->deep);

  // Shutdown deletes recorded volumes wherever they lie.
  drop_scan_session_cache(*state_);
  EXPECT_FALSE(fs::exists(volume1));
  EXPECT_TRUE(fs::exists(healthy));
  EXPECT_TRUE(state_->open_stores.empty());
  fs::remove_all(dir);
}

TEST_F(SessionCache, PoisonedStateRefusesAndStoresNothing) {
  state_->poisoned = true;
  EXPECT_EQ(find_scan_session(*state_, "a.pst").error(), "Session cache lock poisoned");
  insert("a.pst", 1, 1, false);
  EXPECT_TRUE(live_keys().empty());
}

class SettingsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_settings_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    const char* old = std::getenv("LOCALAPPDATA");
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    fs::create_directories(dir_ / "Korvane" / "Ferrowind");
  }
  void TearDown() override {
    if (old_) ::setenv("LOCALAPPDATA", old_->c_str(), 1); else ::unsetenv("LOCALAPPDATA");
    fs::remove_all(dir_);
  }
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / "Korvane" / "Ferrowind" / name, std::ios::binary) << text;
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(SettingsFiles, RestoreReadsBothFilesOrFallsBackSilently) {
  write("recovery_workspace.txt", "   /data/qx work\r\n");
  write("read_overrides.json", R"({"C:\\a.pst":{"AAAA":true,"BBBB":false}})");
  auto state = restore_workspace_settings();
  EXPECT_EQ(state->custom_workspace, fs::path("/data/qx work"));
  EXPECT_EQ(state->read_overrides["C:\\a.pst"]["BBBB"], false);
  EXPECT_EQ(state->read_overrides["C:\\a.pst"].size(), 2u);

  for (const char* bad : {"[1,2]", R"({"a.pst":{"X":1}})", R"({"a.pst":{"X":true}}x)", "{"}) {
    write("read_overrides.json", bad);
    write("recovery_workspace.txt", " \n\t");
    auto fallback = restore_workspace_settings();
    EXPECT_TRUE(fallback->read_overrides.empty()) << bad;
    EXPECT_FALSE(fallback->custom_workspace) << bad;
    std::ifstream in(dir_ / "Korvane" / "Ferrowind" / "read_overrides.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);  // left as it was
  }
}

TEST_F(SettingsFiles, SavedOverridesAreCompactJsonThatRestores) {
  ReadOverrides overrides;
  overrides["/m/a.pst"]["AAAA=="] = true;
  overrides["/m/b.pst"]["BB"] = false;
  save_read_overrides(overrides);
  std::ifstream in(dir_ / "Korvane" / "Ferrowind" / "read_overrides.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, R"({"/m/a.pst":{"AAAA==":true},"/m/b.pst":{"BB":false}})");
  EXPECT_EQ(restore_workspace_settings()->read_overrides, overrides);
}

}  // namespace
}  // namespace qx

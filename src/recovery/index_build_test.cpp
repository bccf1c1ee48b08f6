/*
 * Checks how index builds are registered, run and swept, using a real sample archive. The fixture
 * installs a starter that only collects jobs, so a test decides when and in which order they run.
 * Each test keeps its indexes in a folder of its own below the one QX_PST_SEARCH_INDEX_DIR names,
 * and that variable must be set beforehand.
 */
#include "src/recovery/index_build.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/messaging/indexed.h"
#include "engine/search/index_build.h"
#include "src/recovery/session_cache.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

const fs::path kSample =
    fs::path(QX_SAMPLES_DIR) / "hughbe-PstReader/Tests/PstReaderTests/Resources/simiden/pst2john/97_outlook_pass12345.pst";

class IndexBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp with root_ still empty, which tells TearDown that the variable was not
    // changed.
    if (!fs::exists(kSample)) GTEST_SKIP() << "sample archive missing";
    root_ = fs::path(std::getenv("QX_PST_SEARCH_INDEX_DIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("QX_PST_SEARCH_INDEX_DIR", root_.c_str(), 1);
    fs::create_directories(root_);
    auto opened = open_indexed_store_blocking(kSample, 0);
    ASSERT_TRUE(opened);
    store_ = std::make_shared<IndexedStore>(std::move(*opened));
    set_index_build_starter([this](IndexBuildJob job) { jobs_.push_back(std::move(job)); });
  }
  void TearDown() override {
    // The starter captures this fixture, so it must be taken out before the fixture is destroyed.
    set_index_build_starter(nullptr);
    // SetUp appended one component, the test's name, so the parent is the value the next test has
    // to find.
    if (!root_.empty()) ::setenv("QX_PST_SEARCH_INDEX_DIR", root_.parent_path().c_str(), 1);
  }

  fs::path root_;
  std::shared_ptr<IndexedStore> store_;
  std::shared_ptr<ArchiveSessionState> state_ = std::make_shared<ArchiveSessionState>();
  std::vector<IndexBuildJob> jobs_;
};

TEST_F(IndexBuilds, OneLiveBuildPerKeyAndEachJobRemovesOnlyItsOwnEntry) {
  start_index_build(state_, "a", store_, kSample.string());
  start_index_build(state_, "a", store_, kSample.string());  // live: no second build
  ASSERT_EQ(jobs_.size(), 1u);
  // A cancelled leftover is replaced by a new build with a new stamp.
  state_->index_builds["a"].token.cancel();
  start_index_build(state_, "a", store_, kSample.string());
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_NE(jobs_[0].stamp, jobs_[1].stamp);

  // Run after its replacement was registered: the key matches but the stamp does not, so the entry
  // must survive.
  run_index_build_job(jobs_[0]);  // the old job ends: the newer entry stays
  ASSERT_TRUE(state_->index_builds.contains("a"));
  EXPECT_EQ(state_->index_builds["a"].stamp, jobs_[1].stamp);
  run_index_build_job(jobs_[1]);  // builds, then removes its own entry
  EXPECT_FALSE(state_->index_builds.contains("a"));
  EXPECT_TRUE(search_index_complete(*store_, root_));
  // A complete index needs no build.
  start_index_build(state_, "b", store_, kSample.string());
  EXPECT_EQ(jobs_.size(), 2u);
  EXPECT_FALSE(state_->index_builds.contains("b"));

  // A job that outlives the session state ends without it.
  IndexBuildJob orphan = jobs_[1];
  // An empty weak reference behaves like a destroyed state: lock() gives null and the job returns
  // after the build.
  orphan.state.reset();
  run_index_build_job(orphan);

  ::setenv("QX_PST_DISABLE_SEARCH_INDEX", " 1 ", 1);
  // With the index gone it is no longer complete, so only the switch can stop this build. The
  // blanks around the 1 must not matter.
  fs::remove_all(root_);
  start_index_build(state_, "c", store_, kSample.string());
  ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
  EXPECT_EQ(jobs_.size(), 2u);
}

TEST_F(IndexBuilds, AnIndexGoesWithItsFileAndUnusedIndexesGoAfterThirtyDays) {
  const fs::path copy = root_.parent_path() / "copy.pst";
  fs::copy_file(kSample, copy, fs::copy_options::overwrite_existing);
  auto opened = open_indexed_store_blocking(copy, 0);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(build_search_index(*opened, {}, root_).value());
  const fs::path folder = *index_folder_for_store(*opened, root_);
  ASSERT_TRUE(fs::exists(folder / "manifest.sidx"));
  // Called while the copy still exists, because the folder's key is derived from the file.
  remove_search_index_of(copy);
  EXPECT_FALSE(fs::exists(folder));
  fs::remove(copy);

  ASSERT_TRUE(build_search_index(*store_, {}, root_).value());
  const fs::path used = *index_folder_for_store(*store_, root_);
  // A name of 64 characters passes for an index folder while "keep-me" does not, so only the first
  // may be swept although both are equally old.
  const fs::path old_one = root_ / std::string(64, 'a');
  const fs::path not_ours = root_ / "keep-me";
  fs::create_directories(old_one);
  fs::create_directories(not_ours);
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  fs::last_write_time(old_one, long_ago);
  fs::last_write_time(not_ours, long_ago);
  // Set after the build, since writing into the folder would renew its time. All three folders are
  // now 31 days old.
  fs::last_write_time(used, long_ago);
  // A search through the index marks it used.
  ASSERT_TRUE(validate_search_manifest(*store_, root_));
  // Counts one: old_one goes, not_ours is kept for its name, and used was renewed by the
  // validation just above.
  EXPECT_EQ(sweep_search_indexes(root_, kSearchIndexMaxAge), 1u);
  EXPECT_FALSE(fs::exists(old_one));
  EXPECT_TRUE(fs::exists(not_ours));
  EXPECT_TRUE(fs::exists(used));
}

}  // namespace
}  // namespace qx

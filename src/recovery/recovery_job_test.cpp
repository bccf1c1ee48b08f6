// Recovery jobs: their engine lines in order, the output name, errors and
// cancellation, and two jobs for one archive at once.
#include "src/recovery/recovery_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/test_support.h"
#include "src/recovery/disk_space.h"
#include "src/recovery/path_text.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecoveryJob : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_job_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static json payload(const std::string& line) {
    const std::string prefix = "PROGRESS_JSON:";
    return line.rfind(prefix, 0) == 0 ? json::parse(line.substr(prefix.size())) : json();
  }

  // A failed fast recovery ends its events with the error status line and
  // the recovery_error record, both naming `error`.
  void expect_fast_scan_error_events(const std::string& error_text) {
    const auto lines = events_->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], "STATUS: [PST Recovery Error - Fast Scan] " + error_text);
    const json error = payload(lines.back());
    EXPECT_EQ(error["type"], "recovery_error");
    EXPECT_EQ(error["error"], error_text);
  }

  fs::path dir_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
};

const fs::path kSample = fs::path(QX_SAMPLES_DIR) / "mooijtech-go-pst/data/support.pst";

TEST_F(RecoveryJob, SendsItsLinesInOrderAndAnswersTheVolumes) {
  QX_SKIP_WITHOUT_SAMPLE(kSample);
  auto volumes = run_recovery_job(true, kSample, dir_, kRecoveryVolumeSizeLimit, events_, std::nullopt);
  ASSERT_TRUE(volumes) << volumes.error();
  ASSERT_EQ(volumes->size(), 1u);
  EXPECT_EQ(volumes->front(), recovery_output_base(dir_, kSample));
  EXPECT_TRUE(fs::exists(volumes->front()));

  const auto lines = events_->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "STATUS: [PST Recovery - Deep Scan] Starting Deep Scan for 'support.pst'...");
  const json first = payload(lines[1]);
  EXPECT_EQ(first["type"], "recovery_progress");
  EXPECT_EQ(first["percentage"], 2);
  EXPECT_EQ(first["phase"], "Initializing Deep Scan Forensic Engine...");
  EXPECT_EQ(first["recovered"], 0);
  std::uint64_t last = 0;
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    const json p = payload(lines[i]);
    ASSERT_EQ(p["type"], "recovery_progress") << lines[i];
    EXPECT_EQ(p["scanMode"], "deep");
    EXPECT_GE(p["percentage"].get<std::uint64_t>(), last);
    last = p["percentage"];
  }
  EXPECT_EQ(lines[lines.size() - 2].rfind("STATUS: [PST Recovery Complete - Deep Scan] Restored 17 items (", 0), 0u)
      << lines[lines.size() - 2];
  const json done = payload(lines.back());
  EXPECT_EQ(done["type"], "recovery_complete");
  EXPECT_EQ(done["pstPath"], lossy_path_text(kSample));
  EXPECT_EQ(done["scanModeLabel"], "Deep Scan");
  EXPECT_EQ(done["recoveredParts"], json::array({lossy_path_text(volumes->front())}));
  EXPECT_EQ(done["itemsRecovered"], 17);
  EXPECT_GE(done["foldersFound"].get<int>(), 1);
}

TEST_F(RecoveryJob, OutputNamesFollowTheSourceStemAndPathHash) {
  struct Case {
    fs::path source;
    std::string stem;
  };
  const Case cases[] = {
      {"/data/Mail Archive (2).pst", "Mail_Archive__2_"},
      {"/data/   .pst", "recovered"},
      {"/data/\xD0\x9F\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0-1.pst", "_____-1"},
      {"/data/\xFF\xFE.pst", "recovered"},
  };
  for (const Case& c : cases) {
    const fs::path base = recovery_output_base("/w", c.source);
    const std::string name = base.filename().string();
    EXPECT_EQ(base.parent_path(), fs::path("/w"));
    ASSERT_EQ(name.size(), c.stem.size() + 1 + 16 + 4) << name;
    EXPECT_EQ(name.substr(0, c.stem.size() + 1), c.stem + "_") << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".pst");
    EXPECT_EQ(recovery_output_base("/w", c.source), base);
  }
  EXPECT_NE(recovery_output_base("/w", "/a/mail.pst"), recovery_output_base("/w", "/b/mail.pst"));
  // FNV-1a of the path text "a": 0xaf63dc4c8601ec8c.
  EXPECT_EQ(recovery_output_base("/w", "a").filename(), "a_af63dc4c8601ec8c.pst");
}

TEST_F(RecoveryJob, EndsWithItsErrorLinesOrSilentlyWhenCancelledFirst) {
  CancellationToken cancelled;
  cancelled.cancel();
  auto refused = run_recovery_job(false, kSample, dir_, 0, events_, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Recovery cancelled by user");
  EXPECT_TRUE(events_->lines().empty());

  const fs::path junk = dir_ / "junk.pst";
  std::ofstream(junk) << std::string(2048, 'z');
  auto failed = run_recovery_job(false, junk, dir_ / "ws", 0, events_, std::nullopt);
  ASSERT_FALSE(failed);
  expect_fast_scan_error_events(failed.error());
  EXPECT_TRUE(fs::is_empty(dir_ / "ws"));
}

TEST_F(RecoveryJob, WithoutRoomForTheSourceItEndsWithTheFullDriveErrorNamingTheWorkspace) {
  const fs::path workspace = dir_ / "ws";
  fs::create_directories(workspace);
  auto space = query_disk_space(workspace);
  ASSERT_TRUE(space) << space.error().render();
  // A sparse source well beyond the free space: the check comes before any
  // byte of it is read.
  const fs::path big = dir_ / "big.pst";
  std::ofstream(big) << 'x';
  std::error_code ec;
  fs::resize_file(big, space->available + (std::uint64_t{16} << 30), ec);
  if (ec) GTEST_SKIP() << "no sparse file of that size here: " << ec.message();

  auto failed = run_recovery_job(false, big, workspace, 0, events_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Your drive is full at '" + lossy_path_text(workspace) +
                                "'. Please clear some space to save temporary scan data.");
  // What the front end looks for to reopen the import dialog.
  EXPECT_NE(failed.error().find("drive is full"), std::string::npos);
  expect_fast_scan_error_events(failed.error());
  EXPECT_TRUE(fs::is_empty(workspace));
}

TEST_F(RecoveryJob, TwoJobsForOneArchiveTakeTurnsOnTheOutput) {
  QX_SKIP_WITHOUT_SAMPLE(kSample);
  std::vector<RecoveryOutcome> outcomes(2);
  std::thread a([&] { outcomes[0] = run_recovery_job(false, kSample, dir_, 0, events_, std::nullopt); });
  std::thread b([&] { outcomes[1] = run_recovery_job(false, kSample, dir_, 0, events_, std::nullopt); });
  a.join();
  b.join();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->front(), recovery_output_base(dir_, kSample));
  }
  EXPECT_GT(fs::file_size(recovery_output_base(dir_, kSample)), 100'000u);
}

TEST_F(RecoveryJob, VolumesAnotherProcessReadsAreNotRewritten) {
  QX_SKIP_WITHOUT_SAMPLE(kSample);
  // Another instance sharing the workspace recovered the archive and still
  // reads its volume: it holds the lease (a shared lock of its own).
  const fs::path base = recovery_output_base(dir_, kSample);
  std::ofstream(base, std::ios::binary) << "in use elsewhere";
  fs::path lease = base;
  lease += ".lease";
  const int fd = ::open(lease.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);

  auto first = run_recovery_job(false, kSample, dir_, 0, events_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  const fs::path beside = dir_ / (base.stem().string() + "_2.pst");
  EXPECT_EQ(first->front(), beside);
  EXPECT_GT(fs::file_size(beside), 100'000u);
  std::ifstream in(base, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "in use elsewhere");

  // Once the other instance lets go, the base name is used again.
  ::close(fd);
  auto second = run_recovery_job(false, kSample, dir_, 0, events_, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->front(), base);
  EXPECT_GT(fs::file_size(base), 100'000u);
}

}  // namespace
}  // namespace qx

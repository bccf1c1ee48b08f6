// The test hold of long runs: armed only by its file, taken by one run,
// stopping every thread of that run at its count until the job is cancelled
// or the limit has passed.
#include "src/engine_dispatch/run_hold.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qx_hold_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void arm(const std::string& text) { std::ofstream(dir_ / "arm") << text; }

  fs::path dir_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  ProgressReporter reporter_{events_};
};

TEST_F(RunHoldTest, OnlyAnArmFileWithACountArmsAndOneRunTakesIt) {
  // Without the variable nothing is looked at.
  ::unsetenv("QX_TEST_HOLD_DIR");
  arm("1");
  EXPECT_FALSE(RunHold::take_armed().engage(1'000, 1'000, reporter_));
  EXPECT_TRUE(fs::exists(dir_ / "arm"));

  for (const char* text : {"", "x", "0", "-3", "12abc"}) {
    arm(text);
    EXPECT_FALSE(RunHold::take_armed(dir_).engage(1'000, 1'000, reporter_)) << text;
    EXPECT_FALSE(fs::exists(dir_ / "arm")) << "a bad arming is taken too: " << text;
  }
  EXPECT_FALSE(RunHold::take_armed(dir_).engage(1'000, 1'000, reporter_)) << "no file";

  arm("3\n");
  ::setenv("QX_TEST_HOLD_DIR", dir_.c_str(), 1);
  RunHold first = RunHold::take_armed();
  ::unsetenv("QX_TEST_HOLD_DIR");
  RunHold second = RunHold::take_armed(dir_);
  EXPECT_FALSE(second.engage(3, 10, reporter_)) << "the arming went to the first run";

  reporter_.report(1, 10);
  EXPECT_FALSE(first.engage(1, 10, reporter_));
  EXPECT_FALSE(first.engage(2, 10, reporter_));
  EXPECT_TRUE(first.engage(3, 10, reporter_));
  // The held count reached the page, although the throttle had just sent a line.
  EXPECT_EQ(events_->lines(), (std::vector<std::string>{"PROGRESS:10|1|10", "PROGRESS:30|3|10"}));
  // Every copy stops from now on, whatever its count; the line went once.
  RunHold copy = first;
  EXPECT_TRUE(copy.engage(1, 10, reporter_));
  EXPECT_EQ(events_->lines().size(), 2u);
}

TEST_F(RunHoldTest, AHeldRunWaitsForItsCancelOrTheLimit) {
  arm("2");
  RunHold hold = RunHold::take_armed(dir_, std::chrono::hours(1));
  CancellationToken token;
  hold.wait(token);  // not on yet: returns at once
  ASSERT_TRUE(hold.engage(2, 4, reporter_));
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
    RunHold mine = hold;
    mine.stop_here(3, 4, reporter_, token);
    ++returned;
  });
  // Nothing but the cancel lets them go, within the hour.
  EXPECT_EQ(returned.load(), 0);
  token.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned.load(), 3);

  // A hold nobody cancels ends at its limit, and is off for good.
  arm("1");
  RunHold unanswered = RunHold::take_armed(dir_, 0ms);
  ASSERT_TRUE(unanswered.engage(1, 4, reporter_));
  unanswered.wait(CancellationToken());
  EXPECT_FALSE(unanswered.engage(2, 4, reporter_));
}

}  // namespace
}  // namespace qx

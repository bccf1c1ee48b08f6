#include "src/engine_dispatch/engine_log.h"

#include <gtest/gtest.h>

#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ProgressReporter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressReporter, ThrottlesIntermediateLinesButNeverTheFinalOne) {
  auto events = std::make_shared<testing::RecordingEvents>();
  FakeClock clock;
  ProgressReporter reporter(events, clock.fn());

  reporter.report(1, 3);  // first intermediate: always sent
  clock.now += 50ms;
  reporter.report(2, 3);  // too soon
  clock.now += 50ms;
  reporter.report(2, 3);  // exactly 100 ms: still too soon
  reporter.report(3, 3);  // final: always, does not move the throttle
  clock.now += 1ms;
  reporter.report(2, 3);  // 101 ms after the first intermediate
  reporter.report(5, 3);  // beyond the total: clamped
  reporter.report(0, 0);  // total 0: nothing
  reporter.report(7, 0);

  EXPECT_EQ(events->lines(), (Lines{"PROGRESS:33|1|3", "PROGRESS:100|3|3", "PROGRESS:66|2|3", "PROGRESS:100|3|3"}));
}

TEST(ProgressReporter, CopiesShareOneThrottle) {
  auto events = std::make_shared<testing::RecordingEvents>();
  FakeClock clock;
  ProgressReporter reporter(events, clock.fn());
  ProgressReporter copy = reporter;
  reporter.report(1, 10);
  clock.now += 20ms;
  copy.report(2, 10);
  EXPECT_EQ(events->lines(), (Lines{"PROGRESS:10|1|10"}));
}

TEST(ProgressReporter, PercentIsTheExactFloor) {
  struct Case {
    std::uint64_t processed, total;
    const char* line;
  };
  const Case cases[] = {
      {2, 3, "PROGRESS:66|2|3"},
      {999, 1000, "PROGRESS:99|999|1000"},
      {29, 100, "PROGRESS:29|29|100"},  // 0.29 * 100 is 28.999... in doubles
      {57, 100, "PROGRESS:57|57|100"},
      {18446744073709551614u, 18446744073709551615u, "PROGRESS:99|18446744073709551614|18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto events = std::make_shared<testing::RecordingEvents>();
    ProgressReporter(events).report(c.processed, c.total);
    EXPECT_EQ(events->lines(), Lines{c.line});
  }
}

TEST(EngineLog, LinePrefixesAndMissingShell) {
  auto events = std::make_shared<testing::RecordingEvents>();
  AppHandle app = events;
  emit_status(app, "Opening");
  emit_progress_json(app, nlohmann::json{{"type", "folders_batch"}, {"b", 1}, {"a", "x y"}});
  emit_engine_log(app, "[IMAP Warning] plain");
  emit_progress_json(app, nlohmann::json{{"name", std::string("bad \xff byte")}});
  EXPECT_EQ(events->lines(), (Lines{"STATUS: Opening", R"(PROGRESS_JSON:{"a":"x y","b":1,"type":"folders_batch"})",
                                    "[IMAP Warning] plain", "PROGRESS_JSON:{\"name\":\"bad \xEF\xBF\xBD byte\"}"}));

  // No shell (window gone): dropped without error.
  emit_status(nullptr, "lost");
  ProgressReporter(nullptr).report(1, 1);
}

}  // namespace
}  // namespace qx

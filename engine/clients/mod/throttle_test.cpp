/*
 * Checks the pacing by the exact sleeps that a manual clock records, so no test waits in real
 * time. The spread counter belongs to the process and earlier tests have moved it; expected values
 * are therefore computed from a reading taken just before the calls, never from a fixed start. The
 * last test needs no clock and feeds header values straight to the delay parser.
 */
#include "engine/clients/mod/throttle.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qx {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Runs one coroutine to its end on a private io_context. The handler rethrows, so an exception
// leaves through io.run() and fails the test instead of vanishing. The callable stays alive as a
// parameter until then, which a coroutine lambda needs for its captures.
template <typename F>
void run(F work) {
  asio::io_context io;
  asio::co_spawn(io, work(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(Throttle, WaitReturnsAtOnceWhenNothingIsAhead) {
  auto clock = std::make_shared<ManualClock>();
  HttpThrottle throttle(clock);
  auto before = peek_throttle_jitter();
  run([&]() -> asio::awaitable<void> {
    co_await wait_for_throttle(throttle);
    EXPECT_FALSE(co_await throttle.not_before());
  });
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(peek_throttle_jitter(), before);
}

TEST(Throttle, BackOffAndSpreadFollowTheServerDelayAndTheCounter) {
  // (server delay, back-off before the jitter step of 45 ms x (k mod 9))
  std::vector<std::pair<MonotonicClock::duration, MonotonicClock::duration>> cases = {
      {0ms, 240ms},   {150ms, 240ms}, {199ms, 240ms},    {200ms, 240ms},
      {5s, 5040ms},   {120s, 120040ms}, {300s, 120040ms}, {1s, 1040ms}, {2s, 2040ms}};
  for (const auto& [delay, base] : cases) {
    auto clock = std::make_shared<ManualClock>();
    HttpThrottle throttle(clock);
    // Read afresh for each case, as the case before took a step. For a 5 s delay and k = 10 the
    // sleep is 5040 + 45 = 5085 ms.
    auto k = peek_throttle_jitter();
    auto start = clock->now();
    run([&]() -> asio::awaitable<void> { co_await throttle_after_response(throttle, delay); });
    auto expected = base + milliseconds(45) * static_cast<int>(k % 9);
    ASSERT_EQ(clock->sleeps().size(), 1u);
    EXPECT_EQ(clock->sleeps()[0], expected) << std::chrono::duration_cast<milliseconds>(delay).count();
    EXPECT_EQ(peek_throttle_jitter(), k + 1);
    run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await throttle.not_before(), start + expected); });
  }
}

TEST(Throttle, TheLaterDeadlineWinsAndOtherTasksWaitForIt) {
  // Sleeps are recorded but time stands still, so the three calls in a row behave like tasks that
  // arrive at the same instant.
  auto clock = std::make_shared<ManualClock>(/*advance_on_sleep=*/false);
  HttpThrottle throttle(clock);
  auto start = clock->now();
  auto k = peek_throttle_jitter();
  run([&]() -> asio::awaitable<void> {
    co_await throttle_after_response(throttle, 10s);
    co_await throttle_after_response(throttle, 2s);
    co_await wait_for_throttle(throttle);
  });
  auto first = 10040ms + milliseconds(45) * static_cast<int>(k % 9);
  auto sleeps = clock->sleeps();
  // One sleep for each back-off and two for the waiter. The 2 s answer still sleeps its own
  // back-off, though its earlier deadline does not replace the stored one.
  ASSERT_EQ(sleeps.size(), 4u);
  EXPECT_EQ(sleeps[0], first);
  // The waiter sleeps until the stored (10 s) deadline, then its spread.
  EXPECT_EQ(sleeps[2], first);
  // The two back-offs took k and k + 1, which leaves k + 2 for the waiter.
  EXPECT_EQ(sleeps[3], 25ms + milliseconds(35) * static_cast<int>((k + 2) % 8));
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await throttle.not_before(), start + first); });
  // A not-before instant in the past costs nothing.
  clock->advance(11s);
  // The 11 s step passes the deadline whatever k was, since the longest first back-off is 10040 +
  // 8 x 45 = 10400 ms.
  auto before = peek_throttle_jitter();
  run([&]() -> asio::awaitable<void> { co_await wait_for_throttle(throttle); });
  EXPECT_EQ(clock->sleeps().size(), 4u);
  EXPECT_EQ(peek_throttle_jitter(), before);
}

TEST(Throttle, RetryAfterValues) {
  struct Case {
    // Absent means that no header is sent at all, as opposed to one that is present but empty.
    std::optional<std::string> header;
    std::uint32_t retry;
    int seconds;
  };
  std::vector<Case> cases = {
      {"0", 1, 1},          {"7", 1, 7},       {"+7", 1, 7},   {" \t7 ", 1, 7},  {"00", 1, 1},
      {"600", 1, 120},      {"18446744073709551615", 1, 120},  {"-1", 1, 2},     {"+", 2, 4},
      {"1.5", 3, 8},        {"99999999999999999999", 4, 16},   {"Wed, 21 Oct 2015 07:28:00 GMT", 5, 32},
      {"7\xc3\xa9", 1, 2},  {"", 1, 2},        {std::nullopt, 0, 1}, {std::nullopt, 1, 2},
      {std::nullopt, 4, 16}, {std::nullopt, 5, 32}, {std::nullopt, 7, 32},
  };
  for (const auto& c : cases) {
    HttpHeaders headers;
    headers.add("Content-Type", "text/plain");
    // The lower-case name checks that the lookup ignores case, and the header added before it that
    // the search passes over other entries.
    if (c.header) headers.add("retry-after", *c.header);
    EXPECT_EQ(retry_after_delay(headers, c.retry), std::chrono::seconds(c.seconds)) << c.header.value_or("(none)");
  }
  EXPECT_TRUE(is_retryable_status(429) && is_retryable_status(503) && is_retryable_status(504));
  EXPECT_FALSE(is_retryable_status(500) || is_retryable_status(502) || is_retryable_status(401));
}

}  // namespace
}  // namespace qx

// The pacing rule of every Graph and EWS request. When the service answers
// 429, 503 or 504, the task backs off and pushes the client's shared
// not-before instant out, so that every other task of the same client waits
// too and then resumes spread out:
//
//   for (retries = 0;; ) {
//     co_await wait_for_throttle(*throttle);
//     answer = send...;
//     if (is_retryable_status(answer.status) && retries < limit) {
//       auto delay = retry_after_delay(answer.headers, ++retries);
//       co_await throttle_after_response(*throttle, delay);
//       continue;
//     }
//     ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/clients/http/http_client.h"
#include "engine/clients/runtime/async_sync.h"
#include "engine/clients/runtime/clock.h"

namespace qx {

class HttpThrottle {
 public:
  explicit HttpThrottle(std::shared_ptr<MonotonicClock> clock = steady_clock_source()) : clock_(std::move(clock)) {}

  MonotonicClock& clock() { return *clock_; }
  // The not-before instant (absent until the first throttled answer).
  asio::awaitable<std::optional<MonotonicClock::time_point>> not_before();

 private:
  friend asio::awaitable<bool> wait_for_throttle(HttpThrottle&, std::optional<AbortSignal>);
  friend asio::awaitable<bool> throttle_after_response(HttpThrottle&, MonotonicClock::duration, std::optional<AbortSignal>);
  std::shared_ptr<MonotonicClock> clock_;
  AsyncMutex mutex_;
  std::optional<MonotonicClock::time_point> not_before_;  // guarded by mutex_
};

using HttpThrottleHandle = std::shared_ptr<HttpThrottle>;

inline bool is_retryable_status(int status) { return status == 429 || status == 503 || status == 504; }

// Waits while the not-before instant lies ahead, then a further
// 25 ms + (k mod 8) x 35 ms. Returns at once (touching no counter) when
// nothing is ahead. False when aborted while sleeping.
asio::awaitable<bool> wait_for_throttle(HttpThrottle& throttle, std::optional<AbortSignal> abort = std::nullopt);

// After a throttled answer: back-off = 240 ms + (k mod 9) x 45 ms for a
// delay under 200 ms, else min(delay, 120 s) + 40 ms + (k mod 9) x 45 ms;
// moves the not-before instant to now + back-off (never earlier) and sleeps
// the back-off. False when aborted while sleeping.
asio::awaitable<bool> throttle_after_response(HttpThrottle& throttle, MonotonicClock::duration server_delay,
                                              std::optional<AbortSignal> abort = std::nullopt);

// Retry-After as whole seconds (visible ASCII only, optional "+", digits; 0
// gives 1 s, at most 120 s); otherwise 2^min(retry, 5) seconds.
std::chrono::seconds retry_after_delay(const HttpHeaders& headers, std::uint32_t retry);

// The process-wide spread counter: returns its value and adds 1.
std::uint64_t next_throttle_jitter();
// Its current value (tests).
std::uint64_t peek_throttle_jitter();

}  // namespace qx

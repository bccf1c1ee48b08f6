/*
 * Paces the tasks of one client through a shared not-before instant, and works out from a reply's
 * headers how long to back off. A throttled task moves the instant later and sleeps; the others
 * copy it, sleep until it has passed and add a small spread. Both draw their spread from one
 * process-wide counter, so consecutive callers get different steps. The throttle's mutex covers
 * just the read or update of the instant and is released before any sleep.
 */
#include "engine/clients/mod/throttle.h"

#include <atomic>
#include <charconv>

#include "engine/common/text_util.h"

namespace qx {
namespace {

std::atomic<std::uint64_t> g_throttle_jitter{0};

}  // namespace

// Relaxed order is enough: callers need distinct values, and no other data is published through
// the counter.
std::uint64_t next_throttle_jitter() { return g_throttle_jitter.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t peek_throttle_jitter() { return g_throttle_jitter.load(std::memory_order_relaxed); }

asio::awaitable<std::optional<MonotonicClock::time_point>> HttpThrottle::not_before() {
  auto guard = co_await mutex_.lock();
  co_return not_before_;
}

asio::awaitable<bool> wait_for_throttle(HttpThrottle& throttle, std::optional<AbortSignal> abort) {
  std::optional<MonotonicClock::time_point> not_before;
  {
    auto guard = co_await throttle.mutex_.lock();
    not_before = throttle.not_before_;
  }
  if (!not_before) co_return true;
  auto now = throttle.clock().now();
  if (*not_before <= now) co_return true;
  if (!co_await throttle.clock().sleep_for(*not_before - now, abort)) co_return false;
  // Drawn after the first sleep, so a task aborted during it uses up no step. With k = 10 the
  // spread is 25 + 2 x 35 = 95 ms.
  auto k = next_throttle_jitter();
  auto spread = std::chrono::milliseconds(25) + std::chrono::milliseconds(35) * static_cast<int>(k % 8);
  co_return co_await throttle.clock().sleep_for(spread, abort);
}

asio::awaitable<bool> throttle_after_response(HttpThrottle& throttle, MonotonicClock::duration server_delay,
                                              std::optional<AbortSignal> abort) {
  using std::chrono::milliseconds;
  auto k = next_throttle_jitter();
  MonotonicClock::duration backoff;
  // The two branches meet at 200 ms, where the second also starts from 240 ms. A delay of 1 s with
  // k = 11 gives 1000 + 40 + 2 x 45 = 1130 ms.
  if (server_delay < milliseconds(200)) {
    backoff = milliseconds(240) + milliseconds(45) * static_cast<int>(k % 9);
  } else {
    backoff = std::min<MonotonicClock::duration>(server_delay, std::chrono::seconds(120)) + milliseconds(40) +
              milliseconds(45) * static_cast<int>(k % 9);
  }
  // Fixed before the lock is awaited, so time spent queuing for the mutex does not push the
  // deadline out.
  auto deadline = throttle.clock().now() + backoff;
  {
    auto guard = co_await throttle.mutex_.lock();
    if (!throttle.not_before_ || *throttle.not_before_ < deadline) throttle.not_before_ = deadline;
  }
  co_return co_await throttle.clock().sleep_for(backoff, abort);
}

std::chrono::seconds retry_after_delay(const HttpHeaders& headers, std::uint32_t retry) {
  // The exponent is capped before the shift, so a large retry count cannot shift past the width of
  // the type.
  auto exponential = std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(retry, 5));
  std::optional<std::string_view> raw;
  for (const auto& [name, value] : headers.entries()) {
    if (ascii_iequals(name, "Retry-After")) {
      raw = value;
      break;
    }
  }
  if (!raw) return exponential;
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return exponential;
  std::string_view text = *raw;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return exponential;
  // Signs, fractions and HTTP dates all end here. With digits alone left, from_chars can fail only
  // on overflow: 18446744073709551615 still fits and is cut to 120 s, while a longer number falls
  // back to the exponential delay.
  for (char c : text)
    if (c < '0' || c > '9') return exponential;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return exponential;
  if (value == 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min<std::uint64_t>(value, 120));
}

}  // namespace qx

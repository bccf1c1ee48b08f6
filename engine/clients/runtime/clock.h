// The monotonic clock and sleeps of the service clients, behind an interface
// so that tests can run time-dependent rules (throttle back-offs, token
// lifetimes) on a clock of their own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/clients/runtime/abort_signal.h"
#include "engine/clients/runtime/asio.h"

namespace qx {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  // Suspends the caller for `length`; true when it slept the whole time,
  // false when `abort` was raised first.
  virtual asio::awaitable<bool> sleep_for(duration length, std::optional<AbortSignal> abort = std::nullopt) = 0;
};

// std::chrono::steady_clock and Asio timers; one instance for the process.
std::shared_ptr<MonotonicClock> steady_clock_source();

// A test clock: time moves only when someone sleeps on it (each sleep
// advances it by its length at once) or when a test calls advance().
class ManualClock final : public MonotonicClock {
 public:
  // advance_on_sleep false: sleeps are recorded but time stands still (as if
  // every sleeper started at one instant).
  explicit ManualClock(bool advance_on_sleep = true) : advance_on_sleep_(advance_on_sleep) {}
  time_point now() const override;
  asio::awaitable<bool> sleep_for(duration length, std::optional<AbortSignal> abort = std::nullopt) override;
  void advance(duration length);
  // Every sleep asked for so far, in order.
  std::vector<duration> sleeps() const;

 private:
  bool advance_on_sleep_;
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<duration> sleeps_;
};

}  // namespace qx

// A test sink for engine-log lines that can hold the thread sending one of
// them: the work that sends the chosen line (a recovery on the blocking pool,
// say) stops right there until the test lets it go. Tests use it to order
// concurrent commands by events they control instead of by time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "src/engine_dispatch/test_support.h"

namespace qx::testing {

class HeldEvents : public RecordingEvents {
 public:
  // Every wait is bounded: a test that forgets to release, or waits for a
  // line that never comes, fails instead of hanging.
  static constexpr std::chrono::seconds kLimit{300};

  ~HeldEvents() override { release(); }

  // Holds the first line for which `matches` answers true (once).
  void hold_first(std::function<bool(std::string_view)> matches) {
    std::lock_guard lock(mutex_);
    matches_ = std::move(matches);
  }

  // Waits until a line is held; false when none came within the limit.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kLimit, [this] { return held_; });
  }

  // Lets the held thread (and any later one) go on.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
    RecordingEvents::emit_to(window, event, payload);
    if (window != "main" || event != "engine-log" || !payload.is_string()) return;
    std::unique_lock lock(mutex_);
    if (!matches_ || held_ || !matches_(payload.get_ref<const std::string&>())) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kLimit, [this] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(std::string_view)> matches_;  // guarded by mutex_
  bool held_ = false;
  bool released_ = false;
};

}  // namespace qx::testing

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

#include <gtest/gtest.h>

#include "src/engine_dispatch/command_request.h"
#include "src/engine_dispatch/dispatcher.h"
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

  // Holds the first recovery_progress line of the archive at `archive_path`
  // (the recovery's first step after its start line).
  void hold_recovery_of(const std::string& archive_path) {
    const std::string key = "\"pstPath\":" + nlohmann::json(archive_path).dump();
    hold_first([key](std::string_view line) {
      return line.starts_with("PROGRESS_JSON:") && line.find("\"recovery_progress\"") != std::string_view::npos &&
             line.find(key) != std::string_view::npos;
    });
  }

  // Waits until a line is held; false when none came within the limit, or
  // when the command ended first (see `command_ended`).
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLimit, [this] { return held_ || ended_; });
    return held_;
  }

  // Tells a waiter that the command ended without reaching its held line.
  void command_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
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
  bool ended_ = false;
};

// Dispatches `args` with `events` as the shell, waits until its held line is
// reached, runs `while_held`, lets the line go and answers the command's
// reply; null (after a test failure) when the line or the reply never came.
inline nlohmann::json dispatch_while_held(asio::thread_pool& pool, const std::shared_ptr<HeldEvents>& events,
                                          EngineState& engine, const nlohmann::json& args,
                                          const std::function<void()>& while_held) {
  auto request = decode_command_request(args);
  EXPECT_TRUE(request.has_value()) << args.dump();
  if (!request) return nullptr;
  auto reply = asio::co_spawn(
      pool,
      [](std::shared_ptr<HeldEvents> events, EngineState& engine, CommandRequest request) -> asio::awaitable<nlohmann::json> {
        nlohmann::json answer = co_await dispatch_engine_command(events, engine, request);
        events->command_ended();
        co_return answer;
      }(events, engine, *request),
      asio::use_future);
  const bool held = events->wait_until_held();
  if (held) while_held();
  events->release();
  if (reply.wait_for(HeldEvents::kLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not finish";
    return nullptr;
  }
  nlohmann::json answer = reply.get();
  EXPECT_TRUE(held) << "no line was held: the command ended first with " << answer.dump();
  return held ? answer : nullptr;
}

}  // namespace qx::testing

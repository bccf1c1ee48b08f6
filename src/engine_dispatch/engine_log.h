// The engine-log channel: every engine line (status, throttled progress, JSON
// payloads, plain log lines) is one `engine-log` event to window `main`.
// Nothing else in the engine sends `engine-log`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

// What the engine sees of the running shell: a way to send an event to one
// window. The shell drops an event addressed to a window that does not exist,
// and never reports a failure to send. Implementations are thread-safe and
// keep one FIFO order per window for events and command replies.
class AppEvents {
 public:
  virtual ~AppEvents() = default;
  virtual void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) = 0;
};

// The application handle handed to engine commands. May be null (no shell):
// every line is then dropped.
using AppHandle = std::shared_ptr<AppEvents>;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kEngineLogEvent = "engine-log";

// Sends one line as the payload (a JSON string) of `engine-log` to `main`.
void emit_engine_log(const AppHandle& app, std::string line);
// "STATUS: " + text.
void emit_status(const AppHandle& app, std::string_view text);
// "PROGRESS_JSON:" + compact JSON text of the value.
void emit_progress_json(const AppHandle& app, const nlohmann::json& value);

// Turns processed/total pairs into "PROGRESS:percent|processed|total" lines:
// at most one intermediate line per 100 ms, every final one (processed >=
// total). Copies share one throttle, so everything that reports for one
// request obeys one rate limit. Thread-safe.
class ProgressReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressReporter(AppHandle app, Clock clock = {});

  void report(std::uint64_t processed, std::uint64_t total) const;

  const AppHandle& app() const { return app_; }

 private:
  struct Throttle;
  AppHandle app_;
  Clock clock_;
  std::shared_ptr<Throttle> throttle_;
};

}  // namespace qx

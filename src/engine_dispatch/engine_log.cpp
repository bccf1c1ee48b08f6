#include "src/engine_dispatch/engine_log.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace qx {

void emit_engine_log(const AppHandle& app, std::string line) {
  if (!app) return;
  try {
    app->emit_to(kMainWindow, kEngineLogEvent, nlohmann::json(std::move(line)));
  } catch (...) {
    // A failure to emit is not the sender's concern.
  }
}

void emit_status(const AppHandle& app, std::string_view text) {
  std::string line = "STATUS: ";
  line += text;
  emit_engine_log(app, std::move(line));
}

void emit_progress_json(const AppHandle& app, const nlohmann::json& value) {
  // Lines may carry text from damaged archives: replace invalid UTF-8 rather
  // than fail.
  emit_engine_log(app, "PROGRESS_JSON:" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

struct ProgressReporter::Throttle {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mutex
};

ProgressReporter::ProgressReporter(AppHandle app, Clock clock)
    : app_(std::move(app)), clock_(std::move(clock)), throttle_(std::make_shared<Throttle>()) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ProgressReporter::report(std::uint64_t processed, std::uint64_t total) const {
  if (total == 0) return;
  auto now = clock_();
  if (processed < total) {
    std::lock_guard lock(throttle_->mutex);
    if (throttle_->last) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *throttle_->last).count();
      if (elapsed <= 100) return;
    }
    throttle_->last = now;
  }
  std::uint64_t shown = std::min(processed, total);
  // Exact integer floor: in double precision 29 of 100 would come out as 28.
  auto percent = static_cast<std::uint64_t>(static_cast<unsigned __int128>(shown) * 100 / total);
  emit_engine_log(app_, "PROGRESS:" + std::to_string(percent) + "|" + std::to_string(shown) + "|" +
                            std::to_string(total));
}

}  // namespace qx

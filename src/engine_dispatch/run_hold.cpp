#include "src/engine_dispatch/run_hold.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

namespace qx {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct RunHold::State {
  std::uint64_t after = 0;
  std::chrono::milliseconds limit{};
  std::mutex mutex;
  bool on = false;                  // guarded by mutex
  bool over = false;                // guarded by mutex: the limit passed
  Clock::time_point until{};        // guarded by mutex
};

RunHold RunHold::take_armed(const fs::path& folder, std::chrono::milliseconds limit) {
  const fs::path arm = folder / "arm";
  std::ifstream in(arm, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Whoever removes the file has taken it: two runs never share one arming.
  std::error_code ec;
  if (!fs::remove(arm, ec)) return {};
  // The count alone, white space around it allowed.
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  std::uint64_t after = 0;
  const char* end = text.data() + last + 1;
  auto [stop, parsed] = std::from_chars(text.data() + first, end, after);
  if (parsed != std::errc() || stop != end || after == 0) return {};
  RunHold hold;
  hold.state_ = std::make_shared<State>();
  hold.state_->after = after;
  hold.state_->limit = limit;
  return hold;
}

RunHold RunHold::take_armed() {
  const char* folder = std::getenv("QX_TEST_HOLD_DIR");
  if (!folder || !*folder) return {};
  return take_armed(fs::path(folder));
}

bool RunHold::engage(std::uint64_t items, std::uint64_t total, const ProgressReporter& reporter) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->over) return false;
    if (state_->on) return true;
    if (items < state_->after) return false;
    state_->on = true;
    state_->until = Clock::now() + state_->limit;
  }
  // A reporter of its own has a throttle of its own: its first line always goes.
  ProgressReporter(reporter.app()).report(items, total);
  std::fprintf(stderr, "qx-vantrel: run held after %llu items\n", static_cast<unsigned long long>(items));
  std::fflush(stderr);
  return true;
}

void RunHold::wait(const CancellationToken& token) {
  if (!state_) return;
  Clock::time_point until;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->on || state_->over) return;
    until = state_->until;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (token.wait_for(std::max(left, std::chrono::milliseconds(0)))) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->over) {
    state_->over = true;
    std::fprintf(stderr, "qx-vantrel: run hold ended after %lld ms without a cancel\n",
                 static_cast<long long>(state_->limit.count()));
  }
}

}  // namespace qx

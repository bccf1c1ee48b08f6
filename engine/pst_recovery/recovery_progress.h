// Progress and cancellation of one recovery run: events at most ten a
// second with a percentage that never falls, and a cancellation poll that
// is cheap enough to call between any two units of work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/pst_recovery/recovery_types.h"

namespace qx {

class RecoveryProgress {
 public:
  using Clock = std::chrono::steady_clock;

  RecoveryProgress(RecoveryProgressCallback callback, RecoveryCancelCallback cancel)
      : callback_(std::move(callback)), cancel_(std::move(cancel)) {}

  // True once the cancel callback said so (asked again at every call until
  // then).
  bool cancelled() {
    if (!cancelled_ && cancel_) cancelled_ = cancel_();
    return cancelled_;
  }

  void set_phase(std::string phase, std::string detail) {
    event_.phase = std::move(phase);
    event_.detail = std::move(detail);
    dirty_ = true;
  }
  void set_detail(std::string detail) {
    event_.detail = std::move(detail);
    dirty_ = true;
  }
  void set_folder(std::string folder) { event_.folder = std::move(folder); }
  void set_counts(std::uint64_t folders, std::uint64_t items, std::uint64_t deleted) {
    event_.folders = folders;
    event_.items = items;
    event_.deleted_items = deleted;
  }
  // Raises the percentage (never lowers it) and sends the event when
  // something changed and the last event is at least 100 ms old; changes
  // made sooner go out with a later event.
  void report(std::uint32_t percentage);

  const RecoveryProgressEvent& event() const { return event_; }

 private:
  RecoveryProgressCallback callback_;
  RecoveryCancelCallback cancel_;
  RecoveryProgressEvent event_;
  std::optional<Clock::time_point> last_sent_;
  bool dirty_ = true;
  bool cancelled_ = false;
};

}  // namespace qx

/*
 * Folds each reported percentage into one stored event and throttles its delivery to the callback.
 */
#include "engine/pst_recovery/recovery_progress.h"

#include <algorithm>

namespace qx {

void RecoveryProgress::report(std::uint32_t percentage) {
  percentage = std::min<std::uint32_t>(percentage, 100);
  if (percentage > event_.percentage) {
    event_.percentage = percentage;
    dirty_ = true;
  }
  if (!callback_ || !dirty_) return;
  const Clock::time_point now = Clock::now();
  // Leaves dirty_ set, so a change reported 40 ms after the last event waits for another report
  // call; no timer sends it.
  if (last_sent_ && now - *last_sent_ < std::chrono::milliseconds(100)) return;
  last_sent_ = now;
  dirty_ = false;
  callback_(event_);
}

}  // namespace qx

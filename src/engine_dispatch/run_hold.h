// A point where a long run (export, migration) stops part-way until its job
// is cancelled. It exists for the end-to-end tests: a test arms it for the
// next run, then pauses, stops or kills that run at a place it knows,
// however fast or slow the machine is.
//
// Only a test can arm it. The environment names a folder
// (QX_TEST_HOLD_DIR); a file "arm" there holding a count N arms the next run
// that reaches its items, which takes the file away. That run stops after
// its Nth item: it sends its progress line at once, prints
// "qx-vantrel: run held after N items" on stderr and waits until its job is
// cancelled, or at most `limit` (60 s), after which it goes on as if never
// held. Without the variable or the file a run never holds, and each hold
// point costs one null check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx {

class RunHold {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{60'000};

  // Never holds.
  RunHold() = default;

  // The hold armed in `folder` for the next run, taking its "arm" file away;
  // one that never holds when there is no such file or it holds no count.
  static RunHold take_armed(const std::filesystem::path& folder, std::chrono::milliseconds limit = kDefaultLimit);
  // The same for the folder of QX_TEST_HOLD_DIR; never holds when it is unset.
  static RunHold take_armed();

  // Copies share one hold: once one of them stops, every copy stops at its
  // next point, so that the run's threads all wait.
  //
  // True when the caller must wait here: `items` (the run's count so far)
  // reached the armed count, or the hold is already on. The call that puts
  // the hold on sends the progress line of `items` of `total`, past the
  // reporter's throttle, and the line on stderr.
  bool engage(std::uint64_t items, std::uint64_t total, const ProgressReporter& reporter);

  // Blocks until `token` is cancelled, or the limit since the hold went on
  // has passed (the hold is then off for good).
  void wait(const CancellationToken& token);

  // engage(), then wait() when it says so: for runs on a blocking thread.
  void stop_here(std::uint64_t items, std::uint64_t total, const ProgressReporter& reporter,
                 const CancellationToken& token) {
    if (engage(items, total, reporter)) wait(token);
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qx

// The engine's job slots. A slot holds at most one running long job (its
// cancellation token and job number). Starting a job on a slot cancels the
// job that held it; at its end a job empties the slot only if it still holds
// it. The slot's lock is held only for these short exchanges, never while a
// job runs, so a begin never waits for the previous job to finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "src/engine_dispatch/cancellation.h"

namespace qx {

// Hands out job numbers: unique across all slots, increasing in the order the
// jobs began, the first being 1.
class JobCounter {
 public:
  std::uint64_t next() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// The one counter of the process, shared by every slot.
JobCounter& process_job_counter();

struct EngineJob {
  std::uint64_t number = 0;
  CancellationToken token;
};

class EngineJobSlot {
 public:
  explicit EngineJobSlot(JobCounter& counter = process_job_counter()) : counter_(&counter) {}
  EngineJobSlot(const EngineJobSlot&) = delete;
  EngineJobSlot& operator=(const EngineJobSlot&) = delete;

  // Cancels the job that holds the slot (if any), installs a new job with the
  // next number and a fresh token, and returns it.
  EngineJob begin();

  // Empties the slot if it still holds job `number`; otherwise leaves it as it
  // is (a later job took it, or cancel emptied it). Never cancels.
  void finish(std::uint64_t number);

  // Takes the job out of the slot, leaving it empty, and cancels its token.
  // True when there was a job.
  bool cancel();

  // The job the slot holds now, for inspection.
  std::optional<EngineJob> current() const;

 private:
  JobCounter* counter_;
  mutable std::mutex mutex_;
  std::optional<EngineJob> job_;  // guarded by mutex_
};

// Jobs that run side by side, outside the slots: starting one cancels no
// other job, and only cancel() (cancel_command) cancels them. The recoveries
// that commands without a slot have to run live here, so that they neither
// displace a listing nor are displaced by one.
class EngineJobSet {
 public:
  explicit EngineJobSet(JobCounter& counter = process_job_counter()) : counter_(&counter) {}
  EngineJobSet(const EngineJobSet&) = delete;
  EngineJobSet& operator=(const EngineJobSet&) = delete;

  // Adds a job with the next number and a fresh token.
  EngineJob begin();

  // Forgets job `number` (if it is still here). Never cancels.
  void finish(std::uint64_t number);

  // Takes every job out and cancels its token; answers how many there were.
  std::size_t cancel();

  // The jobs held now, in the order they began.
  std::vector<EngineJob> current() const;

 private:
  JobCounter* counter_;
  mutable std::mutex mutex_;
  std::vector<EngineJob> jobs_;  // guarded by mutex_
};

}  // namespace qx

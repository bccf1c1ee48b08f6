#include "src/engine_dispatch/job_slots.h"

namespace qx {

JobCounter& process_job_counter() {
  static JobCounter counter;
  return counter;
}

EngineJob EngineJobSlot::begin() {
  std::optional<EngineJob> displaced;
  EngineJob job;
  {
    std::lock_guard lock(mutex_);
    displaced.swap(job_);
    job.number = counter_->next();
    job_ = job;
  }
  // Cancel outside the lock: cancellation callbacks may run arbitrary code.
  if (displaced) displaced->token.cancel();
  return job;
}

void EngineJobSlot::finish(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  if (job_ && job_->number == number) job_.reset();
}

bool EngineJobSlot::cancel() {
  std::optional<EngineJob> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(job_);
  }
  if (!taken) return false;
  taken->token.cancel();
  return true;
}

std::optional<EngineJob> EngineJobSlot::current() const {
  std::lock_guard lock(mutex_);
  return job_;
}

EngineJob EngineJobSet::begin() {
  EngineJob job;
  std::lock_guard lock(mutex_);
  job.number = counter_->next();
  jobs_.push_back(job);
  return job;
}

void EngineJobSet::finish(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [number](const EngineJob& job) { return job.number == number; });
}

std::size_t EngineJobSet::cancel() {
  std::vector<EngineJob> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(jobs_);
  }
  for (EngineJob& job : taken) job.token.cancel();
  return taken.size();
}

std::vector<EngineJob> EngineJobSet::current() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace qx

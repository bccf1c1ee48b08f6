// Work done in parallel and completed in order: each job's `work` runs on
// one of the pipeline's own threads as soon as one is free; its `finish`
// runs after the finishes of every job submitted before it, one finish at a
// time, on whichever of those threads completes the job at the head. The
// threads sleep on a condition when there is nothing to do (the shared task
// pool's workers would spin between small jobs, and move between arenas). The caller only
// submits and waits for room, so a writer that must place its output in
// order (blocks of a file) encodes on every core and places on one.
//
// At most `max_jobs` jobs and about `max_bytes` of their declared sizes are
// in hand at once (a single larger job is let through alone). The first
// error of a finish stops every later finish; submit and drain answer it.
// Without a second thread (one core, or parallelism limited to one), both
// run on the submitting thread at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/common/error.h"

namespace qx {

class OrderedPipeline {
 public:
  using Work = std::move_only_function<void()>;
  using Finish = std::move_only_function<Result<void>()>;

  OrderedPipeline(std::size_t max_jobs, std::uint64_t max_bytes);
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;
  // Waits for every job.
  ~OrderedPipeline();

  // Waits for room, then queues the job; the first error so far, if any
  // (the job is then dropped).
  Result<void> submit(std::uint64_t bytes, Work work, Finish finish);
  // Waits until every job submitted is finished; the first error.
  Result<void> drain();
  // Whether jobs are in hand.
  bool busy() const;
  // The first error so far, if any.
  Result<void> status() const;

 private:
  struct Job;
  void run_finishes();
  void run_job(const std::shared_ptr<Job>& job);
  void worker();

  const std::size_t max_jobs_;
  const std::uint64_t max_bytes_;
  const bool inline_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // room, and jobs finished
  std::condition_variable work_;     // jobs to start
  std::deque<std::shared_ptr<Job>> queue_;
  std::uint64_t bytes_ = 0;
  bool finishing_ = false;
  std::size_t running_ = 0;  // jobs whose task has not returned
  std::optional<EngineError> error_;
  std::size_t thread_limit_ = 0;
  std::vector<std::thread> threads_;        // started as jobs come
  std::deque<std::shared_ptr<Job>> ready_;  // submitted, not started
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qx

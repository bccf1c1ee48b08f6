/*
 * Starts threads as needed to run jobs and completes the jobs in submit order. submit puts a job
 * in queue_, which keeps the order, and, unless inline_, in ready_, from which workers take it.
 * run_job does the work, marks the job done and calls run_finishes, which completes jobs from the
 * head of queue_. mutex_ guards the queues, counters and error_, and is released while a work or
 * finish runs.
 */
#include "engine/pst_writer/ordered_pipeline.h"

#include <algorithm>
#include <exception>
#include <string>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace qx {

struct OrderedPipeline::Job {
  Work work;
  Finish finish;
  std::uint64_t bytes = 0;
  bool done = false;
};

namespace {

bool single_thread() {
  return tbb::this_task_arena::max_concurrency() < 2 ||
         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < 2;
}

}  // namespace

OrderedPipeline::OrderedPipeline(std::size_t max_jobs, std::uint64_t max_bytes)
    : max_jobs_(max_jobs < 1 ? 1 : max_jobs), max_bytes_(max_bytes), inline_(single_thread()) {
  // Leaves one thread's share to the submitter: a concurrency of 8 gives at most 7 workers.
  if (!inline_) thread_limit_ = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency() - 1));
}

OrderedPipeline::~OrderedPipeline() {
  (void)drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void OrderedPipeline::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    --idle_;
    // A stop takes effect only once ready_ is empty, so queued jobs are still run.
    if (ready_.empty()) return;  // stopping
    std::shared_ptr<Job> job = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
}

bool OrderedPipeline::busy() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty() || finishing_ || running_ > 0;
}

Result<void> OrderedPipeline::status() const {
  std::lock_guard lock(mutex_);
  if (error_) return fail(*error_);
  return {};
}

Result<void> OrderedPipeline::submit(std::uint64_t bytes, Work work, Finish finish) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  job->finish = std::move(finish);
  job->bytes = bytes;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      // With a limit of 100 bytes and 80 in hand, a job of 30 waits until 70 or fewer remain, or
      // the queue is empty. An error also ends the wait.
      return error_ || queue_.empty() || (queue_.size() < max_jobs_ && bytes_ + bytes <= max_bytes_);
    });
    if (error_) return fail(*error_);
    queue_.push_back(job);
    bytes_ += bytes;
    ++running_;
  }
  if (inline_) {
    run_job(job);
  } else {
    std::lock_guard lock(mutex_);
    ready_.push_back(job);
    if (idle_ == 0 && threads_.size() < thread_limit_) threads_.emplace_back([this] { worker(); });
  }
  work_.notify_one();
  std::lock_guard lock(mutex_);
  if (error_) return fail(*error_);
  return {};
}

void OrderedPipeline::run_job(const std::shared_ptr<Job>& job) {
  try {
    job->work();
  } catch (const std::exception& e) {
    // The finish of a job whose work threw is not run.
    std::lock_guard lock(mutex_);
    // The failure takes the place of the finish, so it is reported in the job's turn, after
    // earlier jobs have finished normally.
    job->finish = [text = std::string(e.what())]() -> Result<void> {
      return fail(EngineError::invalid_operation("encoding failed: " + text));
    };
  }
  {
    std::lock_guard lock(mutex_);
    job->done = true;
  }
  run_finishes();
  std::lock_guard lock(mutex_);
  // Lowered only after run_finishes returns, so drain also waits for the captures released there.
  --running_;
  changed_.notify_all();
}

void OrderedPipeline::run_finishes() {
  for (;;) {
    std::shared_ptr<Job> head;
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      // Returning while another thread finishes loses nothing, as that thread looks at the head
      // again afterwards. If jobs 1 and 2 are done before job 0, job 0's thread can finish all
      // three.
      if (finishing_ || queue_.empty() || !queue_.front()->done) return;
      finishing_ = true;
      head = queue_.front();
      failed = error_.has_value();
    }
    Result<void> result;
    // After an error, jobs are still removed without their finish; otherwise drain would never see
    // an empty queue.
    if (!failed) {
      try {
        result = head->finish();
      } catch (const std::exception& e) {
        result = fail(EngineError::invalid_operation(std::string("writing failed: ") + e.what()));
      }
    }
    {
      std::lock_guard lock(mutex_);
      queue_.pop_front();
      bytes_ -= head->bytes;
      finishing_ = false;
      if (!result && !error_) error_ = std::move(result).error();
      changed_.notify_all();
    }
    // What the job holds is let go here, off the submitting thread, and
    // once the next finish may start: freeing a group's buffers took a
    // fifth of the time in the one-at-a-time part.
    head->work = nullptr;
    head->finish = nullptr;
  }
}

Result<void> OrderedPipeline::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !finishing_ && running_ == 0; });
  if (error_) return fail(*error_);
  return {};
}

}  // namespace qx

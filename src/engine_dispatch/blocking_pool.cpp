/*
 * Starts submitted jobs in queue order on threads created on demand. Submitters and workers share
 * the queue and the idle count under one mutex, while the jobs themselves run with it released.
 */
#include "src/engine_dispatch/blocking_pool.h"


namespace qx {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock because each worker needs the mutex to drain the queue and
    // exit.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void BlockingPool::submit(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  // The queue already includes this job: with one idle thread and one job still waiting, 1 >= 2
  // fails and a thread is added.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { worker(); });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // drop captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
  }
}

}  // namespace qx

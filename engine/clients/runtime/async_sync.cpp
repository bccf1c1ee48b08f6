/*
 * Provides a mutex, a reader-writer lock and a semaphore that suspend the coroutine instead of
 * blocking the thread. Each keeps its state and a first-in, first-out queue of resume functions
 * under a short-lived std::mutex. Acquiring either succeeds at once or queues; releasing updates
 * the state on the waiter's behalf, so a resumed coroutine already owns what it waited for. Resume
 * functions are called after the std::mutex is released, because the resumed code may use the same
 * object again.
 */
#include "engine/clients/runtime/async_sync.h"

namespace qx {

// --- AsyncMutex -------------------------------------------------------------

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Returning true lets the caller go on at once; false means that resume was stored and unlock()
  // will call it.
  auto enqueue = [this](std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    waiters_.push_back(std::move(resume));
    return false;
  };
  co_await detail::suspend_until_resumed(std::move(enqueue));
  co_return Guard(this);
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

// While a waiter takes over, locked_ stays true, so neither try_lock() nor a new lock() can slip
// in between.
void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// --- AsyncRwLock ------------------------------------------------------------

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared() {
  auto enqueue = [this](std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    // A reader queues behind anyone already waiting, even while other readers hold the lock;
    // otherwise a steady flow of readers could keep a writer out for good.
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      return true;
    }
    waiters_.push_back({false, std::move(resume)});
    return false;
  };
  co_await detail::suspend_until_resumed(std::move(enqueue));
  co_return Guard(this, false);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() {
  auto enqueue = [this](std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      return true;
    }
    waiters_.push_back({true, std::move(resume)});
    return false;
  };
  co_await detail::suspend_until_resumed(std::move(enqueue));
  co_return Guard(this, true);
}

// The caller must hold mutex_ and run the returned functions after releasing it. Grants go
// strictly from the front: with reader, reader, writer, reader queued on a free lock, the first
// two get in, the writer stops the loop and the last reader stays behind it.
std::vector<std::function<void()>> AsyncRwLock::grant_locked() {
  std::vector<std::function<void()>> granted;
  while (!waiters_.empty()) {
    auto& front = waiters_.front();
    if (front.exclusive) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
      granted.push_back(std::move(front.resume));
      waiters_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    granted.push_back(std::move(front.resume));
    waiters_.pop_front();
  }
  return granted;
}

void AsyncRwLock::unlock(bool exclusive) {
  std::vector<std::function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive)
      writer_ = false;
    else
      --readers_;
    granted = grant_locked();
  }
  for (auto& resume : granted) resume();
}

// --- AsyncSemaphore ---------------------------------------------------------

asio::awaitable<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire(std::shared_ptr<AsyncSemaphore> semaphore) {
  // Lives in the coroutine frame, and the queue keeps a pointer to it. That holds because the
  // frame stays suspended until its entry has been taken off the queue and resumed.
  bool granted = false;
  auto enqueue = [&semaphore, &granted](std::function<void()> resume) {
    std::lock_guard lock(semaphore->mutex_);
    // Goes on without a permit: granted is still false, which becomes the error below.
    if (semaphore->closed_) return true;
    if (semaphore->available_ > 0 && semaphore->waiters_.empty()) {
      --semaphore->available_;
      granted = true;
      return true;
    }
    semaphore->waiters_.emplace_back(std::move(resume), &granted);
    return false;
  };
  co_await detail::suspend_until_resumed(std::move(enqueue));
  if (!granted) co_return fail(EngineError::invalid_operation("semaphore closed"));
  co_return Permit(std::move(semaphore));
}

// With someone waiting, the permit goes straight to the first in line and available_ does not
// change. The flag must be set before the resume, since acquire() reads it to tell a permit from a
// close.
void AsyncSemaphore::release_one() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    *waiter.second = true;
    next = std::move(waiter.first);
  }
  next();
}

// Waiters are resumed with their flag still false, so their acquire() ends in the error. Permits
// already handed out stay valid and come back through release_one().
void AsyncSemaphore::close() {
  std::deque<std::pair<std::function<void()>, bool*>> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [resume, granted] : waiters) resume();
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

}  // namespace qx

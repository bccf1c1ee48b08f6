// Waiting primitives for coroutines: an asynchronous mutex, a reader-writer
// lock and a closable counting semaphore. A task that waits is suspended,
// never its thread; it is resumed on its own executor. Waiters are served in
// arrival order (a writer waiting keeps later readers waiting, so writers are
// not starved). Safe to use from any thread.
//
// Guards release on destruction:
//
//   auto guard = co_await mutex.lock();
//   auto permit = co_await semaphore.acquire();    // Result<Permit>
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/clients/runtime/asio.h"
#include "engine/common/error.h"

namespace qx {

namespace detail {

// Suspends the calling coroutine until `enqueue`'s resume function is called
// (on any thread); resumes it on its own executor. `enqueue` receives the
// resume function and returns true when it already granted the wait.
template <typename Enqueue>
asio::awaitable<void> suspend_until_resumed(Enqueue enqueue) {
  auto initiation = [enqueue = std::move(enqueue)](auto handler) mutable {
    using Handler = decltype(handler);
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::function<void()> resume = [shared, executor] {
      // Deferred: a waiter woken from one of its executor's threads (a
      // released permit, say) resumes on that thread once the current
      // handler returns, rather than waking another thread.
      asio::defer(executor, [shared]() mutable { std::move (*shared)(); });
    };
    if (enqueue(resume)) resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock(exclusive_);
    }

   private:
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  asio::awaitable<Guard> lock_shared();
  asio::awaitable<Guard> lock();

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> resume;
  };
  void unlock(bool exclusive);
  // Grants queued waiters while they can go; called with mutex_ held.
  // Returns the resume functions to call after unlocking.
  std::vector<std::function<void()>> grant_locked();

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A counting semaphore whose waits fail once it is closed.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release_one();
    }
    bool held() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  // Waits for a permit; fails with InvalidOperation "semaphore closed" when
  // the semaphore is closed before or while waiting. The semaphore must be
  // owned by a shared_ptr (permits keep it alive).
  static asio::awaitable<Result<Permit>> acquire(std::shared_ptr<AsyncSemaphore> semaphore);

  // Fails every waiter and every later acquire; held permits stay valid.
  void close();
  bool closed() const;
  std::size_t available() const;

 private:
  void release_one();

  mutable std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<std::pair<std::function<void()>, bool*>> waiters_;  // resume, granted flag
};

}  // namespace qx

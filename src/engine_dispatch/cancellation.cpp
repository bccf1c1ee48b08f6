/*
 * Keeps a flag, a condition variable and a callback map in one shared state, which tokens and
 * registrations reach through shared pointers. Cancelling sets the flag, empties the map and then
 * runs what it held. Blocking waiters wake through the condition variable, coroutine waiters
 * through a callback stored in the same map.
 */
#include "src/engine_dispatch/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace qx {

struct CancellationToken::Registration::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mutex
};

CancellationToken::CancellationToken() : state_(std::make_shared<Registration::State>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    // The flag changes under the mutex, so on_cancel() either registers before the swap or sees
    // the flag, and wait_for() cannot miss the wake-up.
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  // Runs unlocked, so a callback may itself call reset() or on_cancel() on this state without
  // deadlock.
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(std::memory_order_acquire); });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  callback();
  return registration;
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Removes the callback held until now; otherwise it would stay in the map with no registration
    // to remove it.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    // Erases nothing when cancel() has already taken the map. Ids are not reused, so no other
    // callback can be hit.
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

asio::awaitable<void> CancellationToken::wait_cancelled() const {
  if (is_cancelled()) co_return;
  auto state = state_;
  // A named initiation, not a temporary inside the co_await expression: g++
  // 12 destroys such temporaries twice.
  auto initiation = [state](auto handler) {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        // std::function needs a copyable callable and the handler is move-only, so it is held
        // through a shared pointer.
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto resume = [shared, executor]() mutable {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        };
        std::unique_lock lock(state->mutex);
        // Checked again under the mutex: a cancel() since the first check has already emptied the
        // map, and a callback added now would never run.
        if (state->cancelled.load(std::memory_order_acquire)) {
          lock.unlock();
          resume();
          return;
        }
        state->callbacks.emplace(state->next_id++, std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace qx

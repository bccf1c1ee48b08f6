/*
 * Implements a one-way flag with callbacks, held in a state that copies of the signal and live
 * registrations share. Raising the flag and registering a callback take the same mutex, so a
 * callback is either in the map that abort() takes away or is run by on_abort() itself, never lost
 * or run twice.
 */
#include "engine/clients/runtime/abort_signal.h"

#include <atomic>
#include <map>
#include <mutex>

namespace qx {

struct AbortSignal::Registration::State {
  std::atomic<bool> aborted{false};
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mutex
};

AbortSignal::AbortSignal() : state_(std::make_shared<Registration::State>()) {}

void AbortSignal::abort() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->aborted.exchange(true, std::memory_order_acq_rel)) return;
    callbacks.swap(state_->callbacks);
  }
  // Run without the lock, so a callback may drop its own registration or add another without
  // deadlock. A reset() made meanwhile finds the map empty and does not stop or wait for these
  // calls.
  for (auto& [id, callback] : callbacks) callback();
}

bool AbortSignal::aborted() const { return state_->aborted.load(std::memory_order_acquire); }

AbortSignal::Registration AbortSignal::on_abort(std::function<void()> callback) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->aborted.load(std::memory_order_acquire)) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  // The registration returned here is empty, so resetting it does nothing.
  callback();
  return registration;
}

AbortSignal::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

AbortSignal::Registration& AbortSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far before taking over the other one.
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

AbortSignal::Registration::~Registration() { reset(); }

void AbortSignal::Registration::reset() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace qx

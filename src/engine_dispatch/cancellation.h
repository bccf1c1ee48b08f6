// Cooperative cancellation: a shared flag that long operations poll between
// their units of work. Cancelling never stops a thread; the holder notices the
// flag at its next check and ends itself with its own reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "src/engine_dispatch/asio.h"

namespace qx {

class CancellationToken {
 public:
  // A new token, not cancelled.
  CancellationToken();

  // Copies are handles to the same flag; the token lives while any handle
  // does. Dropping a handle never cancels.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // Sets the flag and wakes every waiter (synchronous callbacks run on the
  // calling thread; coroutine waiters are resumed on their own executors).
  // Cancelling a cancelled token does nothing more.
  void cancel() const;

  // Any thread, never waits.
  bool is_cancelled() const;

  // Blocking-pool helper: waits up to `timeout` for cancellation; true when
  // the token is cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // Runs `callback` once when the token is cancelled: at once (on this thread)
  // if it already is. The returned registration removes the callback when it
  // is destroyed before cancellation; after cancel() has started running the
  // callback, destruction waits for nothing and the callback may still run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // Completes as soon as the token is cancelled (immediately if it already
  // is). The waiting coroutine is resumed on its own executor.
  asio::awaitable<void> wait_cancelled() const;

  // True when both handles share one flag.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace qx

// A shared "stop now" flag for client operations. Callers that hold a
// cancellation token of their own forward it with one registration:
//
//   AbortSignal abort;
//   auto link = token.on_cancel([abort] { abort.abort(); });
//   request.abort = abort;
//
// An operation that sees the signal ends at once with an error; it drops its
// network exchange (closes the socket or removes the transfer) rather than
// waiting for the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qx {

class AbortSignal {
 public:
  AbortSignal();

  // Copies share one flag.
  AbortSignal(const AbortSignal&) = default;
  AbortSignal& operator=(const AbortSignal&) = default;

  // Sets the flag and runs every registered callback once, on this thread.
  // Later calls do nothing.
  void abort() const;
  bool aborted() const;

  // Runs `callback` when the signal is raised, or at once (on this thread)
  // when it already is. Dropping the registration before that unregisters
  // the callback.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class AbortSignal;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_abort(std::function<void()> callback) const;

  friend bool operator==(const AbortSignal& a, const AbortSignal& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace qx

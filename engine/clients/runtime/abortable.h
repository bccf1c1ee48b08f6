// Waiting for an operation that takes no AbortSignal of its own (a shared
// token refresh, say) while still answering one:
//
//   auto token = co_await await_or_abort(provider->get_token(false), abort);
//   if (!token) ...  // the signal was raised first
//
// The operation runs as a task of its own on the caller's executor. When the
// signal wins, the caller resumes at once and the task runs on to its end
// unobserved, so it must own what it uses (pass handles by value).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/clients/runtime/abort_signal.h"
#include "engine/clients/runtime/async_sync.h"

namespace qx {

// The operation's value, or none when `abort` was raised before it ended
// (also when it already was). An exception of the operation is rethrown to
// the caller unless the signal came first.
template <typename T>
asio::awaitable<std::optional<T>> await_or_abort(asio::awaitable<T> operation, std::optional<AbortSignal> abort) {
  if (!abort) co_return co_await std::move(operation);
  if (abort->aborted()) co_return std::nullopt;

  struct Shared {
    std::mutex mutex;
    std::optional<T> value;       // guarded by mutex
    std::exception_ptr error;     // guarded by mutex
    bool ended = false;           // guarded by mutex
    bool aborted = false;         // guarded by mutex
    std::function<void()> resume;  // guarded by mutex
    void wake() {
      std::function<void()> waiter;
      {
        std::lock_guard lock(mutex);
        waiter = std::exchange(resume, nullptr);
      }
      if (waiter) waiter();
    }
  };
  auto shared = std::make_shared<Shared>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, std::move(operation), [shared](std::exception_ptr error, T value) {
    {
      std::lock_guard lock(shared->mutex);
      shared->ended = true;
      if (error)
        shared->error = error;
      else
        shared->value.emplace(std::move(value));
    }
    shared->wake();
  });
  auto registration = abort->on_abort([shared] {
    {
      std::lock_guard lock(shared->mutex);
      shared->aborted = true;
    }
    shared->wake();
  });
  auto enqueue = [shared](std::function<void()> resume) {
    std::lock_guard lock(shared->mutex);
    if (shared->ended || shared->aborted) return true;
    shared->resume = std::move(resume);
    return false;
  };
  co_await detail::suspend_until_resumed(std::move(enqueue));
  registration.reset();
  std::lock_guard lock(shared->mutex);
  if (shared->aborted) co_return std::nullopt;
  if (shared->error) std::rethrow_exception(shared->error);
  co_return std::move(shared->value);
}

}  // namespace qx

// A set of concurrently running tasks whose results are taken in order of
// completion, and which can all be told to stop.
//
//   TaskSet<std::optional<std::string>> tasks(executor);
//   tasks.spawn(upload(client, id, std::move(item), tasks.abort_signal()));
//   while (auto outcome = co_await tasks.join_next()) { ... }
//
// Asio coroutines cannot be torn down from outside, so aborting raises the
// set's AbortSignal; the tasks pass it to what they wait on (HTTP requests,
// sleeps, semaphores) and end at their next suspension. Dropping the set
// aborts what is still running; their results are discarded.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/clients/runtime/abort_signal.h"
#include "engine/clients/runtime/async_sync.h"

namespace qx {

template <typename T>
class TaskSet {
 public:
  // A task's value, or the description of why it ended without one (it
  // threw).
  using Outcome = std::expected<T, std::string>;

  explicit TaskSet(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(asio::awaitable<T> task) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    auto state = state_;
    asio::co_spawn(executor_, std::move(task), [state](std::exception_ptr error, T value) {
      std::function<void()> waiter;
      {
        std::lock_guard lock(state->mutex);
        --state->running;
        if (error) {
          std::string what = "task ended abnormally";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            what = std::string("task panicked: ") + e.what();
          } catch (...) {
          }
          state->done.push_back(std::unexpected(std::move(what)));
        } else {
          state->done.push_back(std::move(value));
        }
        waiter = std::exchange(state->waiter, nullptr);
      }
      if (waiter) waiter();
    });
  }

  // The next finished task's outcome; none when no task is left. One caller
  // at a time.
  asio::awaitable<std::optional<Outcome>> join_next() {
    auto state = state_;
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->done.empty()) {
          Outcome outcome = std::move(state->done.front());
          state->done.pop_front();
          co_return outcome;
        }
        if (state->running == 0) co_return std::nullopt;
      }
      auto enqueue = [state](std::function<void()> resume) {
        std::lock_guard lock(state->mutex);
        if (!state->done.empty() || state->running == 0) return true;
        state->waiter = std::move(resume);
        return false;
      };
      co_await detail::suspend_until_resumed(std::move(enqueue));
    }
  }

  void abort_all() { state_->abort.abort(); }
  const AbortSignal& abort_signal() const { return state_->abort; }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->running + state_->done.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t running = 0;
    std::deque<Outcome> done;
    std::function<void()> waiter;
    AbortSignal abort;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace qx

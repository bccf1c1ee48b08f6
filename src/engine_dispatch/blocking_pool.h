// The blocking-task pool: archive I/O, recovery, export, snapshots, search and
// listeners run here, never on the asynchronous runtime's threads. It grows a
// thread whenever every thread is busy (up to a generous cap), so one stuck
// job never starves the rest. Threads stay for the life of the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/engine_dispatch/asio.h"

namespace qx {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 256);
  ~BlockingPool();  // finishes queued work, then joins every thread
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> work);

  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_
  std::size_t idle_ = 0;                     // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

// The text of a blocking task that ended abnormally (threw).
inline std::string describe_task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs a copy of `work` on the pool and resumes the awaiting coroutine on its
// own executor with the result, or with the failure text when `work` threw.
// `work` must be a named object (see asio.h on closures inside co_await):
//
//   auto job = [store, folder] { return list_folder_contents(*store, folder); };
//   auto rows = co_await run_blocking(*ctx.engine.blocking_pool, job);
template <typename F>
auto run_blocking(BlockingPool& pool, F&& work)
    -> asio::awaitable<std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> {
  static_assert(std::is_lvalue_reference_v<F>,
                "bind the job to a named variable first: g++ 12 destroys a closure temporary inside co_await twice");
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Outcome = std::expected<R, std::string>;
  auto initiation = [&pool, work = std::decay_t<F>(work)](auto handler) mutable {
        using Handler = decltype(handler);
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        pool.submit([work = std::move(work), shared, executor]() mutable {
          auto outcome = std::make_shared<Outcome>(std::unexpected(std::string()));
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              *outcome = Outcome();
            } else {
              *outcome = Outcome(work());
            }
          } catch (...) {
            *outcome = std::unexpected(describe_task_failure(std::current_exception()));
          }
          asio::post(executor, [shared, outcome]() mutable { std::move(*shared)(std::move(*outcome)); });
        });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(initiation),
                                                                           asio::use_awaitable);
}

}  // namespace qx

// Helpers shared by the tests of this module.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx::testing {

// Records every event sent to window `main`, in order.
class RecordingEvents : public AppEvents {
 public:
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    if (window == "main" && event == "engine-log") lines_.push_back(payload.get<std::string>());
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs a coroutine on `pool` and waits for its value.
template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> work) {
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

}  // namespace qx::testing

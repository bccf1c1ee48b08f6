// Shared set-up of the service-client tests: driving one coroutine to its end
// on a private io_context, and a client context that trusts the loopback fakes.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/clients/mod/client_context.h"
#include "engine/clients/runtime/asio.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx::testing {

// Runs `work` (called with the io_context's executor when it takes one) to
// completion on the calling thread plus `helper_threads` more, and returns its
// value; an exception thrown by the coroutine is rethrown here.
template <typename T, typename Work>
T run(Work&& work, int helper_threads = 1) {
  asio::io_context io;
  std::optional<T> out;
  auto start = [&] {
    if constexpr (std::is_invocable_v<Work&, asio::any_io_executor>) {
      return work(asio::any_io_executor(io.get_executor()));
    } else {
      return work();
    }
  };
  asio::co_spawn(io, start(), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  std::vector<std::thread> helpers;
  for (int i = 0; i < helper_threads; ++i) helpers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& helper : helpers) helper.join();
  return std::move(*out);
}

// A client context on `executor` that trusts the certificate the fakes serve.
inline ClientContext loopback_context(asio::any_io_executor executor, std::shared_ptr<MonotonicClock> clock) {
  ClientContext context{.executor = std::move(executor), .clock = std::move(clock)};
  context.settings.extra_ca_file = HttpFake::ca_file();
  return context;
}

}  // namespace qx::testing

// The one place that includes Boost.Asio's coroutine support. Debian's Boost
// 1.74 needs <utility> before asio/awaitable.hpp under -std=c++23.
//
// g++ 12 miscompiles a lambda expression (a closure temporary with captures)
// that appears inside a co_await expression: the closure is destroyed twice
// (double free, seen under ASan). Always bind such a lambda to a named
// variable before the co_await:
//
//   auto job = [path] { return open_archive(path); };    // good
//   auto r = co_await run_blocking(pool, job);
//
//   co_await run_blocking(pool, [path] { ... });         // double free
//
// Other temporaries (strings, shared pointers) passed by value are fine.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qx {
namespace asio = boost::asio;
}  // namespace qx

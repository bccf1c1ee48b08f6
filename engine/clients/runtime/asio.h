// Boost.Asio as the service clients use it. Debian's Boost 1.74 needs
// <utility> before asio/awaitable.hpp under -std=c++23.
//
// g++ 12 destroys a lambda temporary twice when it appears inside a co_await
// expression: bind such a lambda to a named variable before awaiting.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qx {
namespace asio = boost::asio;
}  // namespace qx

// TRY: unwrap a Result<T> or return its error from the enclosing function.
//
//   auto header = TRY(read_header(source));
//   TRY(source.seek(offset));            // Result<void> works too
//
// Uses the GNU statement-expression extension (g++ and clang accept it). Not
// usable inside coroutines; there use CO_TRY.
#pragma once

#include <expected>
#include <utility>

#define QX_TRY_CONCAT_(a, b) a##b
#define QX_TRY_CONCAT(a, b) QX_TRY_CONCAT_(a, b)

#define QX_TRY_IMPL(var, expr)                                  \
  ({                                                            \
    auto&& var = (expr);                                        \
    if (!var) [[unlikely]]                                      \
      return ::std::unexpected(::std::move(var).error());       \
    ::std::move(var).value();                                   \
  })

#define TRY(expr) QX_TRY_IMPL(QX_TRY_CONCAT(qx_try_result_, __COUNTER__), expr)

// For coroutines returning an awaitable of Result<T>: co_returns the error.
#define CO_TRY(var_decl, expr)                                  \
  auto&& QX_TRY_CONCAT(qx_co_try_, __LINE__) = (expr);          \
  if (!QX_TRY_CONCAT(qx_co_try_, __LINE__))                     \
    co_return ::std::unexpected(::std::move(QX_TRY_CONCAT(qx_co_try_, __LINE__)).error()); \
  var_decl = ::std::move(QX_TRY_CONCAT(qx_co_try_, __LINE__)).value()

#include "src/engine_dispatch/blocking_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

TEST(BlockingPool, ResultsFailuresAndAStuckJobThatStarvesNothing) {
  asio::thread_pool runtime(2);
  BlockingPool pool(8);

  auto answer = [] { return 41 + 1; };
  auto value = testing::run_on(runtime, run_blocking(pool, answer));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto failing = []() -> int { throw std::runtime_error("disk gone"); };
  auto thrown = testing::run_on(runtime, run_blocking(pool, failing));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "disk gone");

  // One job blocks until released; later jobs still run meanwhile.
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  for (int i = 0; i < 4; ++i) {
    auto nothing = [] {};
    auto ok = testing::run_on(runtime, run_blocking(pool, nothing));
    EXPECT_TRUE(ok);
  }
  release.set_value();

  // Captures survive the trip through a coroutine (a closure temporary
  // inside co_await would be destroyed twice by g++ 12).
  auto captured = testing::run_on(runtime, [](BlockingPool& p) -> asio::awaitable<std::size_t> {
    std::size_t total = 0;
    for (int i = 0; i < 50; ++i) {
      auto job = [text = std::string(64, 'x'), shared = std::make_shared<int>(i)] { return text.size() + *shared; };
      auto got = co_await run_blocking(p, job);
      total += *got;
    }
    co_return total;
  }(pool));
  EXPECT_EQ(captured, 50u * 64u + 1225u);
  EXPECT_LE(pool.thread_count(), 8u);
}

}  // namespace
}  // namespace qx

#include "engine/clients/runtime/async_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/runtime/clock.h"
#include "engine/clients/runtime/task_set.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

void run_on_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}

asio::awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    int v = ++now;
    int p = peak.load();
    while (v > p && !peak.compare_exchange_weak(p, v)) {
    }
  }
  void leave() { --now; }
};

TEST(AsyncSync, MutexAndWriterLockAdmitOneAtATimeReadersShare) {
  asio::io_context io;
  AsyncMutex mutex;
  AsyncRwLock rw;
  Occupancy in_mutex, writers, readers, writer_with_readers;
  auto locker = [](AsyncMutex& m, Occupancy& o) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    o.enter();
    co_await pause(2ms);
    o.leave();
  };
  auto writer = [](AsyncRwLock& l, Occupancy& w, Occupancy& r, Occupancy& bad) -> asio::awaitable<void> {
    auto guard = co_await l.lock();
    w.enter();
    if (r.now > 0) bad.enter();
    co_await pause(2ms);
    w.leave();
  };
  auto reader = [](AsyncRwLock& l, Occupancy& w, Occupancy& r, Occupancy& bad) -> asio::awaitable<void> {
    auto guard = co_await l.lock_shared();
    r.enter();
    if (w.now > 0) bad.enter();
    co_await pause(10ms);
    r.leave();
  };
  for (int i = 0; i < 20; ++i) asio::co_spawn(io, locker(mutex, in_mutex), asio::detached);
  for (int i = 0; i < 6; ++i) asio::co_spawn(io, reader(rw, writers, readers, writer_with_readers), asio::detached);
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, writer(rw, writers, readers, writer_with_readers), asio::detached);
  for (int i = 0; i < 6; ++i) asio::co_spawn(io, reader(rw, writers, readers, writer_with_readers), asio::detached);
  run_on_threads(io, 4);
  EXPECT_EQ(in_mutex.peak, 1);
  EXPECT_EQ(writers.peak, 1);
  EXPECT_GE(readers.peak, 2);
  EXPECT_EQ(writer_with_readers.peak, 0);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncSync, SemaphoreBoundsHoldersAndCloseFailsWaiters) {
  asio::io_context io;
  auto semaphore = std::make_shared<AsyncSemaphore>(3);
  Occupancy holders;
  std::atomic<int> refused{0};
  // Holders stay until three hold at once (a minute at most), so that the
  // bound is reached on any machine.
  AbortSignal three_in;
  auto user = [](std::shared_ptr<AsyncSemaphore> s, Occupancy& o, std::atomic<int>& refused,
                 AbortSignal three_in) -> asio::awaitable<void> {
    auto permit = co_await AsyncSemaphore::acquire(s);
    if (!permit) {
      EXPECT_EQ(permit.error().detail(), "semaphore closed");
      ++refused;
      co_return;
    }
    o.enter();
    if (o.now >= 3) three_in.abort();
    co_await steady_clock_source()->sleep_for(std::chrono::minutes(1), three_in);
    o.leave();
  };
  for (int i = 0; i < 12; ++i) asio::co_spawn(io, user(semaphore, holders, refused, three_in), asio::detached);
  run_on_threads(io, 4);
  EXPECT_EQ(holders.peak, 3);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(semaphore->available(), 3u);

  // Closing wakes the waiters with an error; permits already held stay.
  asio::io_context io2;
  auto small = std::make_shared<AsyncSemaphore>(1);
  auto holder = [](std::shared_ptr<AsyncSemaphore> s) -> asio::awaitable<void> {
    auto permit = co_await AsyncSemaphore::acquire(s);
    EXPECT_TRUE(permit);
    co_await pause(30ms);
    s->close();
    co_await pause(5ms);
  };
  asio::co_spawn(io2, holder(small), asio::detached);
  for (int i = 0; i < 3; ++i) asio::co_spawn(io2, user(small, holders, refused, three_in), asio::detached);
  io2.run();
  EXPECT_EQ(refused, 3);
}

TEST(AsyncSync, TaskSetYieldsInCompletionOrderAndAbortsTheRest) {
  asio::io_context io;
  std::vector<std::string> order;
  std::atomic<int> aborted_sleeps{0};
  // Each task sleeps until its signal or the set's abort, for a minute at
  // most: 2 ends at once, 3 once 2 has come out of the set and then throws;
  // only the abort that follows ends 1 and 4.
  auto task = [](int id, AbortSignal until, AbortSignal abort, std::atomic<int>& aborted) -> asio::awaitable<int> {
    auto registration = abort.on_abort([until] { until.abort(); });
    co_await steady_clock_source()->sleep_for(std::chrono::minutes(1), until);
    if (abort.aborted()) ++aborted;
    if (id == 3) throw std::runtime_error("boom");
    co_return id;
  };
  AbortSignal now, two_out, first_never, fourth_never;
  now.abort();
  auto driver = [&]() -> asio::awaitable<void> {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn(task(1, first_never, set.abort_signal(), aborted_sleeps));
    set.spawn(task(2, now, set.abort_signal(), aborted_sleeps));
    set.spawn(task(3, two_out, set.abort_signal(), aborted_sleeps));
    set.spawn(task(4, fourth_never, set.abort_signal(), aborted_sleeps));
    while (auto outcome = co_await set.join_next()) {
      if (*outcome) {
        order.push_back(std::to_string(**outcome));
        if (**outcome == 2) two_out.abort();
      } else {
        order.push_back(outcome->error());
        set.abort_all();
      }
    }
  };
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, driver(), asio::detached);
  run_on_threads(io, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the abort did not end the sleepers";
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "2");
  EXPECT_EQ(order[1], "task panicked: boom");
  EXPECT_EQ(aborted_sleeps, 2);  // 1 and 4 were cut short
}

}  // namespace
}  // namespace qx

#include "src/engine_dispatch/job_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "src/engine_dispatch/dispatcher.h"
#include "src/engine_dispatch/test_support.h"

namespace qx {
namespace {

TEST(JobSlots, TransitionsOfOneSlot) {
  JobCounter counter;
  EngineJobSlot slot(counter);
  EngineJobSlot other(counter);

  EngineJob first = slot.begin();
  EXPECT_EQ(first.number, 1u);  // a fresh counter starts at 1
  EngineJob unrelated = other.begin();
  EXPECT_EQ(unrelated.number, 2u);  // one counter for every slot

  EngineJob second = slot.begin();  // displaces the first
  EXPECT_EQ(second.number, 3u);
  EXPECT_TRUE(first.token.is_cancelled());
  EXPECT_FALSE(second.token.is_cancelled());
  EXPECT_FALSE(unrelated.token.is_cancelled());  // other slots untouched

  slot.finish(first.number);  // the displaced job's end leaves the newer one
  ASSERT_TRUE(slot.current());
  EXPECT_EQ(slot.current()->number, second.number);
  EXPECT_FALSE(second.token.is_cancelled());  // finishing never cancels

  slot.finish(second.number);
  EXPECT_FALSE(slot.current());
  EXPECT_FALSE(second.token.is_cancelled());
  slot.finish(second.number);  // finishing an empty slot leaves it empty
  EXPECT_FALSE(slot.current());
}

TEST(JobSlots, CancelCommandEmptiesEverySlotAndSparesLaterJobs) {
  EngineState engine;
  auto expected = nlohmann::json{{"message", "Engine operation cancelled."}, {"success", true}};
  EXPECT_EQ(cancel_command(engine), expected);  // nothing running
  EXPECT_EQ(cancel_command(engine).dump(), R"({"message":"Engine operation cancelled.","success":true})");

  EngineJob search = engine.search_slot.begin();
  EngineJob listing = engine.listing_slot.begin();
  EXPECT_EQ(listing.number, search.number + 1);
  EXPECT_EQ(cancel_command(engine), expected);
  EXPECT_TRUE(search.token.is_cancelled());
  EXPECT_TRUE(listing.token.is_cancelled());
  EXPECT_FALSE(engine.search_slot.current());
  EXPECT_FALSE(engine.listing_slot.current());

  engine.search_slot.finish(search.number);  // the jobs' own ends find empty slots
  EXPECT_FALSE(engine.search_slot.current());

  EngineJob later = engine.search_slot.begin();  // nothing left to cancel
  EXPECT_FALSE(later.token.is_cancelled());
}

// Side jobs start without displacing one another or any slot's job; only
// cancel_command cancels them.
TEST(JobSlots, SideJobsNeitherDisplaceNorAreDisplaced) {
  EngineState engine;
  EngineJob listing = engine.listing_slot.begin();
  EngineJob first = engine.side_recoveries.begin();
  EngineJob second = engine.side_recoveries.begin();
  EngineJob next_listing = engine.listing_slot.begin();
  EXPECT_TRUE(listing.token.is_cancelled());  // a listing displaces a listing
  EXPECT_FALSE(next_listing.token.is_cancelled());
  EXPECT_FALSE(first.token.is_cancelled());
  EXPECT_FALSE(second.token.is_cancelled());
  EXPECT_LT(first.number, second.number);

  engine.side_recoveries.finish(first.number);
  ASSERT_EQ(engine.side_recoveries.current().size(), 1u);
  EXPECT_EQ(engine.side_recoveries.current()[0].number, second.number);
  EXPECT_FALSE(first.token.is_cancelled());  // finishing never cancels

  (void)cancel_command(engine);
  EXPECT_TRUE(second.token.is_cancelled());
  EXPECT_TRUE(next_listing.token.is_cancelled());
  EXPECT_TRUE(engine.side_recoveries.current().empty());
  engine.side_recoveries.finish(second.number);  // its own end finds it gone
  EXPECT_FALSE(engine.side_recoveries.begin().token.is_cancelled());
}

TEST(CancellationToken, WaitersAndCallbacks) {
  CancellationToken token;
  CancellationToken copy = token;
  int calls = 0;
  auto registration = token.on_cancel([&] { ++calls; });
  {
    auto dropped = token.on_cancel([&] { calls += 100; });
  }  // unregistered before cancellation
  EXPECT_FALSE(copy.wait_for(std::chrono::milliseconds(1)));
  copy.cancel();
  copy.cancel();  // a second cancel does nothing more
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(token.wait_for(std::chrono::milliseconds(0)));
  auto late = token.on_cancel([&] { calls += 10; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 11);

  asio::thread_pool pool(2);
  // Completes at once on an already cancelled token.
  testing::run_on(pool, [](CancellationToken t) -> asio::awaitable<int> {
    co_await t.wait_cancelled();
    co_return 0;
  }(token));

  // Completes when cancelled from another thread.
  CancellationToken pending;
  auto waited = asio::co_spawn(pool, [](CancellationToken t) -> asio::awaitable<bool> {
    co_await t.wait_cancelled();
    co_return t.is_cancelled();
  }(pending), boost::asio::use_future);
  std::thread canceller([&] { pending.cancel(); });
  EXPECT_TRUE(waited.get());
  canceller.join();
}

// Many threads beginning, finishing and cancelling on shared slots: numbers
// stay unique and each slot ends empty
// once every job has finished. Run under ThreadSanitizer too.
TEST(JobSlots, ConcurrentBeginsFinishesAndCancels) {
  EngineState engine;
  constexpr int kThreads = 8;
  constexpr int kJobs = 300;
  std::vector<std::vector<EngineJob>> jobs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EngineJobSlot& slot = t % 2 ? engine.export_slot : engine.listing_slot;
      for (int i = 0; i < kJobs; ++i) {
        EngineJob job = slot.begin();
        jobs[t].push_back(job);
        if (i % 50 == 0 && t == 0) cancel_command(engine);
        if (i % 3 == 0) std::this_thread::yield();
        slot.finish(job.number);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::uint64_t> numbers;
  for (const auto& list : jobs)
    for (const auto& job : list) numbers.insert(job.number);
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kJobs));
  EXPECT_FALSE(engine.export_slot.current());
  EXPECT_FALSE(engine.listing_slot.current());
  EXPECT_FALSE(engine.search_slot.current());
}

}  // namespace
}  // namespace qx

#include "src/scan_snapshot/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qx {
namespace {

struct Item {
  std::uint64_t number = 0;
  std::uint64_t square = 0;
};

// Items of uneven cost on several workers and a small window still reach
// the consumer in production order, each transformed once; a stop by the
// consumer (an error or "no more") ends every thread without reading far
// ahead.
TEST(ChunkPipeline, ConsumesInOrderAndStopsWhenTheConsumerSays) {
  struct Case {
    const char* name;
    std::uint64_t items;
    std::size_t window;
    std::size_t workers;
    std::optional<std::uint64_t> fail_at;  // consume answers an error there
    std::optional<std::uint64_t> end_at;   // consume answers "no more" there
  };
  const Case cases[] = {
      {"all, small window", 500, 3, 4, {}, {}},
      {"all, one worker", 50, 1, 1, {}, {}},
      {"nothing produced", 0, 4, 4, {}, {}},
      {"error at 7", 500, 3, 4, 7, {}},
      {"no more at 3", 500, 5, 2, {}, 3},
  };
  for (const Case& c : cases) {
    std::uint64_t next = 0;
    std::atomic<std::uint64_t> produced{0};
    std::vector<std::uint64_t> seen;
    auto produce = [&](Item& item) {
      if (next == c.items) return false;
      item.number = next++;
      item.square = 0;
      ++produced;
      return true;
    };
    auto transform = [](Item& item) {
      volatile std::uint64_t spin = 0;
      for (std::uint64_t i = 0; i < (item.number % 7) * 2000; ++i) spin = spin + i;
      item.square = item.number * item.number;
    };
    auto consume = [&](Item& item) -> ScanResult<bool> {
      if (item.square != item.number * item.number) return std::unexpected(std::string("not transformed"));
      seen.push_back(item.number);
      if (c.fail_at && item.number == *c.fail_at) return std::unexpected(std::string("stop here"));
      return !(c.end_at && item.number == *c.end_at);
    };
    auto result = run_chunk_pipeline<Item>(c.window, c.workers, produce, transform, consume);
    const std::uint64_t last = c.fail_at ? *c.fail_at + 1 : c.end_at ? *c.end_at + 1 : c.items;
    ASSERT_EQ(seen.size(), last) << c.name;
    for (std::uint64_t i = 0; i < last; ++i) EXPECT_EQ(seen[i], i) << c.name;
    EXPECT_EQ(result.has_value(), !c.fail_at) << c.name;
    if (c.fail_at) {
      EXPECT_EQ(result.error(), "stop here");
    }
    // At most a window's worth beyond the last item consumed.
    EXPECT_LE(produced.load(), last + c.window) << c.name;
  }
}

}  // namespace
}  // namespace qx

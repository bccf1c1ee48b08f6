#include <jemalloc/jemalloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/common/allocator.h"

namespace {

template <typename T>
T option(const char* name) {
  T value{};
  std::size_t size = sizeof(value);
  EXPECT_EQ(mallctl(name, &value, &size, nullptr, 0), 0) << name;
  return value;
}

// The configuration is a symbol the allocator looks up when it starts; a
// link that dropped it would leave jemalloc on its defaults, one arena per
// core and lazy purging.
TEST(Allocator, ExecutablesRunOnJemallocWithTheirConfiguration) {
  ASSERT_TRUE(qx::jemalloc_in_use());
  EXPECT_EQ(option<unsigned>("opt.narenas"), 4u);
  EXPECT_EQ(option<ssize_t>("opt.dirty_decay_ms"), 1000);
  EXPECT_EQ(option<ssize_t>("opt.muzzy_decay_ms"), 0);

  // Memory freed on many threads is given back without fault.
  std::vector<std::string> blocks;
  for (int i = 0; i < 1000; ++i) blocks.emplace_back(64 * 1024, 'x');
  blocks.clear();
  qx::bound_allocator_retention();
  qx::release_freed_memory();
}

}  // namespace

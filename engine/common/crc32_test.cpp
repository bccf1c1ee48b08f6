#include "engine/common/crc32.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qx {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, KnownValues) {
  // The ZIP/zlib check value of "123456789".
  EXPECT_EQ(crc32_ieee(bytes("123456789")), 0xCBF43926u);
  // The compressed-RTF checksum of "abc" (seed 0, no inversion).
  EXPECT_EQ(crc32_update(0, bytes("abc")), 0xCA6598D0u);
  EXPECT_EQ(crc32_table()[1], 0x77073096u);
}

}  // namespace
}  // namespace qx

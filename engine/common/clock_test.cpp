/*
 * Draws two random GUIDs and checks that they differ, carry the version and variant bits, and
 * print as 32 digits.
 */
#include "engine/common/clock.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(RandomGuid, CarriesVersionFourAndTheRfcVariant) {
  const Guid a = random_guid_v4();
  const Guid b = random_guid_v4();
  EXPECT_NE(a, b);
  for (const Guid& g : {a, b}) {
    EXPECT_EQ(g.bytes[6] >> 4, 4);
    EXPECT_EQ(g.bytes[8] >> 6, 2);
    EXPECT_EQ(guid_hex32(g).size(), 32u);
  }
}

}  // namespace
}  // namespace qx

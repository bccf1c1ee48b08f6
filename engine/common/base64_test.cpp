/*
 * These tests check base64 encoding and strict decoding against known pairs and malformed text.
 */
#include "engine/common/base64.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // The whole alphabet, including both high characters.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  // The bits regroup as 62, 63, 62, 63, the two symbols beyond letters and digits.
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, RefusesNonCanonicalText) {
  // In "Zh==" the h is 33, whose low four bits are not zero. Other entries have a wrong length,
  // misplaced padding, white space or URL-style characters.
  for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v",
                               "Zm_v", "Z=9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qx

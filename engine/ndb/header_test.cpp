/*
 * Checks header decoding on synthetic headers built in memory. A helper writes the signature,
 * client magic and version into a zeroed buffer, and the tests then set the root, crypt or length
 * values they need. The first two tests call the byte-buffer parser, and the last goes through an
 * opened source.
 */
#include "engine/ndb/header.h"

#include <gtest/gtest.h>

#include "tests/fake_archive.h"

namespace qx {
namespace {

using testing::Bytes8;

// The size must be at least 12, where the version field ends.
Bytes8 header(std::uint16_t version, std::size_t size = 568) {
  Bytes8 h(size, 0);
  testing::put32(h, 0, kPstMagic);
  testing::put16(h, 8, 0x4D53);
  testing::put16(h, 10, version);
  return h;
}

TEST(Header, LayoutFollowsTheStoredVersion) {
  struct Case {
    std::uint16_t stored;
    std::uint16_t reported;
    bool unicode;
    bool four_k;
  };
  for (const Case c : {Case{0, 23, false, false}, Case{14, 14, false, false}, Case{15, 15, false, false},
                       Case{23, 23, true, false}, Case{36, 36, true, true}}) {
    Bytes8 h = header(c.stored);
    // Just one layout's offsets are filled, so a parser that picked the other layout would read
    // zeros and fail the root comparisons below.
    if (c.unicode) {
      testing::put64(h, 216, 0x11);
      testing::put64(h, 224, 0x2200);
      testing::put64(h, 232, 0x33);
      testing::put64(h, 240, 0x4400);
      h[513] = 2;
    } else {
      testing::put32(h, 184, 0x11);
      testing::put32(h, 188, 0x2200);
      testing::put32(h, 192, 0x33);
      testing::put32(h, 196, 0x4400);
      h[461] = 1;
    }
    auto info = parse_pst_header_bytes(h);
    ASSERT_TRUE(info) << c.stored;
    EXPECT_EQ(info->version, c.reported);
    EXPECT_EQ(info->unicode(), c.unicode) << c.stored;
    EXPECT_EQ(info->four_k_pages(), c.four_k) << c.stored;
    EXPECT_EQ(info->nbt_root, (BlockRef{0x11, 0x2200}));
    EXPECT_EQ(info->bbt_root, (BlockRef{0x33, 0x4400}));
    EXPECT_EQ(info->crypt_method, c.unicode ? 2 : 1);
  }
}

TEST(Header, SizeSignatureAndCryptByte) {
  // 512 bytes is the smallest accepted length, 511 the largest refused.
  EXPECT_TRUE(parse_pst_header_bytes(header(23, 512)));
  auto small = parse_pst_header_bytes(header(23, 511));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().render(), "invalid data or format: PST file too small to contain valid header.");
  // 600 zeros pass the size check, so the signature check is the one that fails.
  auto zeros = parse_pst_header_bytes(Bytes8(600, 0));
  ASSERT_FALSE(zeros);
  EXPECT_EQ(zeros.error().detail(), "Invalid PST signature: expected 0x4E444221 (!BDN), got 0x00000000");
  Bytes8 odd = header(23);
  odd[513] = 0x10;
  EXPECT_EQ(parse_pst_header_bytes(odd)->crypt_method, 0);
  // A Unicode header cut before 568 bytes takes the crypt byte from 461.
  Bytes8 cut = header(23, 540);
  cut[461] = 1;
  EXPECT_EQ(parse_pst_header_bytes(cut)->crypt_method, 1);
}

TEST(Header, ReadsThroughASource) {
  // 36 is the lowest stored version for which four_k_pages() holds, so the flag also proves that
  // the version bytes arrived through the read loop.
  auto input = PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(header(36)));
  auto source = open_pst_source(input);
  ASSERT_TRUE(source);
  auto info = parse_pst_header(*source);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->four_k_pages());
}

}  // namespace
}  // namespace qx

#include "engine/ltp/heap.h"

#include <gtest/gtest.h>

#include "tests/fake_archive.h"

namespace qx {
namespace {

using testing::Bytes8;
using testing::put16;
using testing::put32;

TEST(Heap, EncodesBlockZeroWithHeaderAndPageMap) {
  Bytes8 data(20, 0);
  for (int i = 12; i < 20; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::uint16_t starts[] = {12, 16};
  const Bytes8 block = encode_hn_block(data, starts, 12, 0, 0xBC, 0x20);
  const Bytes8 header = {0x14, 0x00, 0xEC, 0xBC, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), block.begin()));
  const Bytes8 map = {0x02, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x10, 0x00, 0x14, 0x00};
  ASSERT_EQ(block.size(), 30u);
  EXPECT_TRUE(std::equal(map.begin(), map.end(), block.begin() + 20));
  // And it reads back.
  auto heap = read_hn_block(std::vector<Bytes8>{block});
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->client_signature, 0xBC);
  EXPECT_EQ(heap->user_root, 0x20u);
  EXPECT_EQ(resolve_hid(*heap, 0x40), (Bytes8{0xB0, 0xB1, 0xB2, 0xB3}));
}

TEST(Heap, RejectsOnlyAShortOrUnsignedFirstBlock) {
  auto short_block = read_hn_block(std::vector<Bytes8>{Bytes8(11, 0)});
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().render(), "invalid data or format: Invalid HN block: smaller than 12-byte HNHDR");
  EXPECT_FALSE(read_hn_block(std::vector<Bytes8>{}));
  Bytes8 bad(12, 0);
  bad[2] = 0xEB;
  auto unsigned_block = read_hn_block(std::vector<Bytes8>{bad});
  ASSERT_FALSE(unsigned_block);
  EXPECT_EQ(unsigned_block.error().detail(), "Invalid HN signature 0xEB, expected 0xEC");
  Bytes8 empty(12, 0);
  empty[2] = 0xEC;
  empty[3] = 0x42;  // any client signature
  auto heap = read_hn_block(std::vector<Bytes8>{empty});
  ASSERT_TRUE(heap);
  EXPECT_TRUE(heap->offsets[0].empty());
}

TEST(Heap, ResolvesHidsByPageMap) {
  // cAlloc 2, rgibAlloc 12, 20, 28 at ibHnpm 30.
  Bytes8 block(40, 0);
  put16(block, 0, 30);
  block[2] = 0xEC;
  for (int i = 12; i < 30; ++i) block[i] = static_cast<std::uint8_t>(i);
  put16(block, 30, 2);
  put16(block, 34, 12);
  put16(block, 36, 20);
  put16(block, 38, 28);
  auto heap = read_hn_block(std::vector<Bytes8>{block});
  ASSERT_TRUE(heap);
  struct Case {
    std::uint32_t hid;
    std::optional<std::pair<int, int>> range;
  };
  const Case cases[] = {
      {0x20, std::pair{12, 20}}, {0x21, std::pair{12, 20}}, {0x40, std::pair{20, 30}},  // end from ibHnpm
      {0x60, std::nullopt},      {0, std::nullopt},         {0x10000, std::nullopt},
      {0x00010020, std::nullopt},
  };
  for (const Case& c : cases) {
    auto bytes = resolve_hid(*heap, c.hid);
    if (!c.range) {
      EXPECT_FALSE(bytes) << c.hid;
      continue;
    }
    ASSERT_TRUE(bytes) << c.hid;
    EXPECT_EQ(*bytes, Bytes8(block.begin() + c.range->first, block.begin() + c.range->second)) << c.hid;
  }
  // A page map cut by the block end offers the offsets that fit.
  Bytes8 cut(26, 0);
  put16(cut, 0, 18);
  cut[2] = 0xEC;
  put16(cut, 18, 5);
  put16(cut, 22, 12);
  put16(cut, 24, 14);
  auto partial = read_hn_block(std::vector<Bytes8>{cut});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->offsets[0].size(), 2u);
  EXPECT_EQ(resolve_hid(*partial, 0x40)->size(), 4u);  // 14 up to ibHnpm 18
}

TEST(Heap, BthLeavesFollowIndexOrderAndStopAtLoops) {
  testing::HeapBuilder builder(0xB5);
  const std::uint32_t leaf_a = builder.add({1, 0, 0, 0, 0, 0, 0, 0});
  const std::uint32_t leaf_b = builder.add({2, 0, 0, 0, 0, 0, 0, 0});
  // An index level naming 0, an unresolvable HID, a, b, and itself (a loop).
  Bytes8 index;
  for (std::uint32_t hid : {0u, 0x7E0u, leaf_a, leaf_b, 0xA0u}) {
    const std::size_t at = index.size();
    put16(index, at, 0);
    put32(index, at + 2, hid);
  }
  const std::uint32_t index_hid = builder.add(index);
  ASSERT_EQ(index_hid, 0x60u);
  // Level 2 above the index, naming the index twice and itself.
  Bytes8 top;
  for (std::uint32_t hid : {index_hid, index_hid, 0xA0u}) {
    const std::size_t at = top.size();
    put16(top, at, 0);
    put32(top, at + 2, hid);
  }
  const std::uint32_t top_hid = builder.add(top);
  ASSERT_EQ(top_hid, 0x80u);
  const std::uint32_t header_hid = builder.add(testing::bth_header(2, 6, 2, top_hid));
  ASSERT_EQ(header_hid, 0xA0u);
  auto heap = read_hn_block(std::vector<Bytes8>{builder.finish()});
  ASSERT_TRUE(heap);
  auto leaves = collect_bth_leaves(*heap, *resolve_hid(*heap, header_hid), 6, 8);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(leaves[0][0], 1);
  EXPECT_EQ(leaves[1][0], 2);

  // Level 0: hidRoot names the leaf; without one, the header's tail is it.
  EXPECT_EQ(collect_bth_leaves(*heap, testing::bth_header(2, 6, 0, leaf_b), 6, 8).size(), 1u);
  EXPECT_TRUE(collect_bth_leaves(*heap, testing::bth_header(2, 6, 0, 0), 6, 8).empty());
  Bytes8 inline_leaf = testing::bth_header(2, 6, 0, 0);
  inline_leaf.resize(24, 7);
  auto tail = collect_bth_leaves(*heap, inline_leaf, 6, 8);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].size(), 16u);
}

}  // namespace
}  // namespace qx

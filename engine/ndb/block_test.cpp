/*
 * Tests how blocks are fetched through the block index and joined into node data. All but the last
 * test fill a FakeArchive with blocks or bare index entries, set options such as crypt_method or
 * four_k_pages, and then call open(), which gives the reader and index used by the checks. Single
 * blocks go through read_block, data trees through the reader's node calls, and subnode trees
 * through read_subnode_entries. Some trees are damaged on purpose, to pin down what missing ids,
 * bad offsets and cycles lead to. The last test hands a sample block from disk straight to the
 * property context reader.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "tests/fake_archive.h"
#include "engine/ltp/property_context.h"
#include "tests/samples.h"

namespace qx {
namespace {

using testing::Bytes8;
using testing::FakeArchive;

// The step of 7 is odd, so 256 different values pass before the bytes repeat; pattern(3, 1) is 1,
// 8, 15. The seeds used here give different bytes at the same place, so a mixed-up block shows in
// a comparison.
Bytes8 pattern(std::size_t n, std::uint8_t seed) {
  Bytes8 b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A positive window_bits such as 15 makes zlib write its header and checksum, while a negative one
// such as -15 gives bare deflate data. The input goes through in one Z_FINISH call, and the unused
// room counted by avail_out is cut off afterwards.
Bytes8 deflate_bytes(const Bytes8& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes8 out(in.size() + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

TEST(Blocks, DecodeDataBlocksButNeverInternalOnes) {
  // Block ids 0x24 and 0x26 differ in bit 0x2, which marks a block as internal. Both must read
  // back as they were added, so decoding the internal one too would show up under a method that
  // changes bytes.
  for (std::uint8_t method : {0, 1, 2}) {
    FakeArchive archive;
    archive.crypt_method = method;
    archive.add_block(0x24, pattern(100, 1));
    archive.add_block(0x26, pattern(16, 2));  // internal: stored as is
    auto opened = archive.open();
    EXPECT_EQ(*read_block(opened->reader, *opened->index.bbt.find(0x24)), pattern(100, 1)) << int(method);
    EXPECT_EQ(*read_block(opened->reader, *opened->index.bbt.find(0x26)), pattern(16, 2)) << int(method);
  }
}

TEST(Blocks, BlocksOutsideTheFileFail) {
  FakeArchive archive;
  archive.add_raw_entry({0x24, 1 << 20, 100, 100});
  // 2^64 - 11 plus a size of 100 wraps round to 89, which would look well inside the 512-byte file
  // if the end were simply compared with its length. Hence the separate overflow error.
  archive.add_raw_entry({0x28, ~std::uint64_t{0} - 10, 100, 100});
  auto opened = archive.open();
  auto past = read_block(opened->reader, *opened->index.bbt.find(0x24));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail(), "Block BID 0x24 at offset 1048576 (size 100) exceeds stream length 512");
  auto overflow = read_block(opened->reader, *opened->index.bbt.find(0x28));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().detail(), "Block BID 0x28 offset overflow");
}

TEST(Blocks, DataTreesSkipMissingIdsAndStopAtTheBlockEnd) {
  FakeArchive archive;
  archive.add_block(0x24, pattern(10, 1));
  archive.add_block(0x28, pattern(20, 2));
  // Id 0 and the unindexed 0x999C are passed over without an error, which leaves the blocks of 10
  // and 20 bytes.
  archive.add_xblock(0x32, 1, {0x24, 0, 0x999C, 0x28});
  archive.add_xblock(0x36, 1, {0x24, 0x28}, 30, /*count=*/500);  // cEnt beyond the block
  archive.add_xblock(0x3A, 2, {0x32, 0x36});
  auto opened = archive.open();
  PstReader& r = opened->reader;
  auto blocks = r.read_node_data(0x32);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[1], pattern(20, 2));
  EXPECT_EQ(r.read_node_data(0x36)->size(), 2u);
  // 0x3A lists two trees of two blocks each, and both lead to 0x24 and 0x28. A shared data block
  // is not a cycle: it is read once per mention, giving four blocks and 2 x 30 bytes.
  EXPECT_EQ(r.read_node_data(0x3A)->size(), 4u);
  Bytes8 joined = pattern(10, 1);
  const Bytes8 second = pattern(20, 2);
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(*r.read_node_bytes(0x32), joined);
  EXPECT_EQ(r.read_node_bytes(0x3A)->size(), 60u);
  EXPECT_TRUE(r.read_node_data(0x4444)->empty());
  EXPECT_TRUE(r.read_node_bytes(0x4444)->empty());
  EXPECT_EQ(r.data_tree_size(0x36, 0), 30u);   // lcbTotal trusted
  EXPECT_EQ(r.data_tree_size(0x32, 0), 30u);   // summed
  EXPECT_EQ(r.data_tree_size(0x3A, 0), 60u);
}

TEST(Blocks, TheHeadOfADataTreeIsItsFirstBlockAloneUnreadPastIt) {
  FakeArchive archive;
  archive.add_block(0x24, pattern(10, 1));
  archive.add_block(0x28, pattern(20, 2));
  archive.add_raw_entry({0x2C, 1 << 20, 100, 100});  // past the end of the file
  // The head is the first id that resolves, not the first one listed: 0 and 0x999C are passed over
  // and 0x28 gives the 20 bytes. Under 0x3A the first child, 0x36, yields nothing, so the search
  // goes on into 0x32.
  archive.add_xblock(0x32, 1, {0x0, 0x999C, 0x28, 0x24});
  archive.add_xblock(0x36, 1, {0x0, 0x999C});
  archive.add_xblock(0x3A, 2, {0x36, 0x32});
  archive.add_xblock(0x3E, 1, {0x24, 0x2C});
  auto opened = archive.open();
  PstReader& r = opened->reader;
  const struct {
    Bid bid;
    std::optional<Bytes8> head;  // none: an empty list
  } cases[] = {{0x24, pattern(10, 1)}, {0x32, pattern(20, 2)}, {0x36, std::nullopt},
               {0x3A, pattern(20, 2)}, {0x4444, std::nullopt}};
  for (const auto& c : cases) {
    auto head = r.read_node_data_head(c.bid);
    ASSERT_TRUE(head) << c.bid;
    auto whole = r.read_node_data(c.bid);
    ASSERT_TRUE(whole) << c.bid;
    ASSERT_EQ(head->size(), c.head ? 1u : 0u) << c.bid;
    if (c.head) {
      EXPECT_EQ(head->front(), *c.head) << c.bid;
      EXPECT_EQ(head->front(), whole->front()) << c.bid;
    }
  }
  // The block past the end is never read for the head.
  EXPECT_FALSE(r.read_node_data(0x3E));
  auto head = r.read_node_data_head(0x3E);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, std::vector<Bytes8>{pattern(10, 1)});
}

TEST(Blocks, CyclicDataAndSubnodeTreesFail) {
  FakeArchive archive;
  archive.add_block(0x24, pattern(10, 1));
  archive.add_xblock(0x32, 2, {0x32, 0x32});  // an XXBLOCK that lists itself
  archive.add_xblock(0x36, 1, {0x0, 0x999C});  // nothing resolvable, lcbTotal 0
  // An SIBLOCK that lists itself.
  Bytes8 si = {0x02, 0x01};
  // The entry count sits at byte 2 and the single entry starts at byte 8: a node id, then the
  // block id 0x42 of this same block.
  testing::put16(si, 2, 1);
  testing::put32(si, 4, 0);
  testing::put64(si, 8, 0x61);
  testing::put64(si, 16, 0x42);
  archive.add_block(0x42, si);
  auto opened = archive.open();
  PstReader& r = opened->reader;
  auto data = r.read_node_data(0x32);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().detail(), "Data tree block BID 0x32 is referenced twice (block cycle)");
  auto bytes = r.read_node_bytes(0x32);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), ErrorKind::InvalidData);
  auto subnodes = r.read_subnode_entries(0x42);
  ASSERT_FALSE(subnodes);
  EXPECT_EQ(subnodes.error().detail(), "Subnode block BID 0x42 is referenced twice (block cycle)");
  // Size estimates never fail and never loop.
  EXPECT_EQ(r.data_tree_size(0x36, 0), 2u * 8192u);
  // Passing 100 still gives an estimate of at least 4096, while 10000 comes back unchanged.
  EXPECT_GE(r.node_total_size(0x4444, 100, AttachmentHint::Unknown, true), 4096u);
  EXPECT_EQ(r.node_total_size(0x4444, 10000, AttachmentHint::Unknown, true), 10000u);
}

TEST(Blocks, SubnodeBlocks) {
  FakeArchive archive;
  archive.add_block(0x24, pattern(10, 1));
  // Both entries of the SIBLOCK below point at this one leaf, so its two entries come back twice,
  // four in all. A repeated leaf is not taken for a cycle, unlike a block that lists itself.
  const Bid sl = archive.add_subnode_block(0x2A, {{0x692, 0x24, 0}, {0x8025, 0x24, 0x2E}});
  Bytes8 si = {0x02, 0x01};
  testing::put16(si, 2, 2);
  testing::put32(si, 4, 0);
  testing::put64(si, 8, 0x692);
  testing::put64(si, 16, sl);
  testing::put64(si, 24, 0x8025);
  testing::put64(si, 32, sl);
  archive.add_block(0x4A, si);
  auto opened = archive.open();
  auto entries = opened->reader.read_subnode_entries(0x4A);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[1], (SubnodeEntry{0x8025, 0x24, 0x2E}));
  EXPECT_TRUE(opened->reader.read_subnode_entries(0)->empty());
  Bytes8 block = {0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
  // An 8-byte header with a count of 1 and room for one 24-byte entry, so the type byte alone
  // decides between one entry and none.
  block.resize(8 + 24);
  block[8] = 0x21;
  EXPECT_EQ(parse_subnode_block(block, true).size(), 1u);  // btype 0 is read
  block[0] = 0x01;
  EXPECT_TRUE(parse_subnode_block(block, true).empty());   // btype 1 is not
}

TEST(Blocks, FourKBlocksInflate) {
  const Bytes8 plain = pattern(3000, 5);
  struct Case {
    const char* name;
    Bytes8 stored;
    std::uint16_t inflated_size;
    std::optional<Bytes8> expected;  // none: an error
  };
  Bytes8 zlib = deflate_bytes(plain, 15);
  Bytes8 raw = deflate_bytes(plain, -15);
  Bytes8 not_zlib = pattern(64, 9);
  // These bytes inflate in neither form. The low nibble of 0x11 is not 8, so there is no zlib
  // header, and as raw deflate it opens a stored block whose length 0x1710 does not match its
  // complement field 0x251E.
  not_zlib[0] = 0x11;
  Bytes8 fake_header = not_zlib;
  // 0x78 0x9C is a well-formed zlib header, so here it is the data behind the header that fails to
  // inflate.
  fake_header[0] = 0x78;
  fake_header[1] = 0x9C;
  // The last three cases hinge on the sizes: data that does not inflate is accepted when its 64
  // stored bytes equal the stated size, and is an error when 100 were promised.
  const Case cases[] = {
      {"zlib", zlib, 3000, plain},
      {"raw deflate", raw, 3000, plain},
      {"capped at the stated size", zlib, 1000, Bytes8(plain.begin(), plain.begin() + 1000)},
      {"stored as is", not_zlib, 64, not_zlib},
      {"header that does not inflate", fake_header, 64, fake_header},
      {"neither form", not_zlib, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeArchive archive;
    archive.four_k_pages = true;
    archive.add_block(0x24, c.stored, c.inflated_size);
    auto opened = archive.open();
    auto block = read_block(opened->reader, *opened->index.bbt.find(0x24));
    if (!c.expected) {
      ASSERT_FALSE(block) << c.name;
      EXPECT_EQ(block.error().detail(), "Failed to inflate 4K OST block BID 0x24 (stored 64 bytes, expected 100 inflated bytes)");
      continue;
    }
    ASSERT_TRUE(block) << c.name << ": " << block.error().render();
    EXPECT_EQ(*block, *c.expected) << c.name;
  }
}

TEST(Blocks, RealFourKHeapBlockReadsAsAPropertyContext) {
  const std::string path =
      std::string(QX_SAMPLES_DIR) + "/puffyCid-artemis/forensics/tests/test_data/windows/outlook/windows11/block_raw.raw";
  QX_SKIP_WITHOUT_SAMPLE(path);
  std::ifstream in(path, std::ios::binary);
  const Bytes8 block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(block.size(), 512u);
  SubnodeMap none;
  // The block goes in as the whole data of a node, with an empty subnode map, so the properties
  // counted here come from the heap block itself.
  const PropertyBag bag = read_property_context(std::vector<Bytes8>{block}, none);
  EXPECT_GT(bag.size(), 5u);
}

}  // namespace
}  // namespace qx

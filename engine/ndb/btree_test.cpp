#include "engine/ndb/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

#include "tests/fake_archive.h"
#include "tests/samples.h"

namespace qx {
namespace {

using testing::Bytes8;
using testing::put16;
using testing::put32;
using testing::put64;

constexpr BtreeLayout kUnicode{true, false};
constexpr BtreeLayout kAnsi{false, false};
constexpr BtreeLayout kFourK{true, true};

// An image of 512-byte Unicode pages at 512, 1024, ...
struct PageImage {
  Bytes8 bytes = Bytes8(512, 0);

  std::uint64_t add_page(std::uint8_t ptype, std::uint8_t level, const std::vector<std::array<std::uint64_t, 3>>& entries,
                         std::size_t entry_size) {
    const std::uint64_t at = bytes.size();
    bytes.resize(at + 512, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::size_t e = at + i * entry_size;
      put64(bytes, e, entries[i][0]);
      put64(bytes, e + 8, entries[i][1]);
      if (entry_size == 24 && level == 0 && ptype == kPtypeBbt) put16(bytes, e + 16, static_cast<std::uint16_t>(entries[i][2]));
      else put64(bytes, e + 16, entries[i][2]);
    }
    bytes[at + 488] = static_cast<std::uint8_t>(entries.size());
    bytes[at + 491] = level;
    bytes[at + 496] = ptype;
    return at;
  }

  PstSource source() const {
    return std::move(*open_pst_source(PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(bytes))));
  }
};

// Two block leaves that both hold id 8, under a root naming them in order
// or reversed; the root's offset.
std::uint64_t add_two_leaf_block_tree(PageImage& image, bool reversed) {
  const auto leaf1 = image.add_page(kPtypeBbt, 0, {{4, 0x1000, 10}, {8, 0x2000, 20}}, 24);
  const auto leaf2 = image.add_page(kPtypeBbt, 0, {{8, 0x3000, 30}, {12, 0x4001, 40}}, 24);
  return reversed ? image.add_page(kPtypeBbt, 1, {{0, 0, leaf2}, {0, 0, leaf1}}, 24)
                  : image.add_page(kPtypeBbt, 1, {{0, 0, leaf1}, {0, 0, leaf2}}, 24);
}

// A folder of its own under the system's temporary folder, removed with
// what it holds.
// Runs `check(random, wrong)` on 12 threads at once, each with a random
// source of its own; the wrong answers they counted.
template <typename Check>
std::size_t wrong_answers_on_many_threads(Check check) {
  std::atomic<std::size_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, seed = t] {
      std::mt19937_64 random(static_cast<std::uint64_t>(seed));
      std::size_t mine = 0;
      check(random, mine);
      wrong += mine;
    });
  for (std::thread& t : threads) t.join();
  return wrong.load();
}

struct SpillFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("qx_bbt_test_" + std::to_string(::getpid()) + "_" + std::to_string(next()));
  SpillFolder() { std::filesystem::create_directories(path); }
  ~SpillFolder() { std::filesystem::remove_all(path); }
  static int next() {
    static std::atomic<int> n{0};
    return n++;
  }
  bool empty() const { return std::filesystem::is_empty(path); }
  // A bound of `memory_bytes` and a cache of one page a shard.
  BbtSpill spill(std::uint64_t memory_bytes = 600) const {
    return BbtSpill{[p = path]() -> Result<std::filesystem::path> { return p; }, memory_bytes, 0};
  }
  NbtSpill node_spill(std::uint64_t memory_bytes = 600) const {
    return NbtSpill{[p = path]() -> Result<std::filesystem::path> { return p; }, memory_bytes, 0};
  }
};

TEST(Btree, WalksDepthFirstAndKeepsTheLastOfEqualIds) {
  PageImage image;
  const auto leaf1 = image.add_page(kPtypeBbt, 0, {{4, 0x1000, 10}, {8, 0x2000, 20}}, 24);
  const auto leaf2 = image.add_page(kPtypeBbt, 0, {{8, 0x3000, 30}, {12, 0x4000, 40}}, 24);
  const auto root = image.add_page(kPtypeBbt, 1, {{0, 0, leaf1}, {0, 0, leaf2}}, 24);
  PstSource source = image.source();
  std::vector<BbtEntry> bbt;
  ASSERT_TRUE(read_bbt_page(source, image.bytes.size(), root, kUnicode, bbt));
  ASSERT_EQ(bbt.size(), 4u);
  EXPECT_EQ(bbt[2].offset, 0x3000u);  // depth-first, stored order
  const BtreeIndexes index = build_btree_indexes(bbt, {});
  ASSERT_EQ(index.bbt.size(), 3u);
  EXPECT_EQ(index.bbt.find(8)->offset, 0x3000u);  // the later of the two
  EXPECT_EQ(index.bbt.find(9)->bid, 8u);          // bit 0 ignored on a miss
  EXPECT_FALSE(index.bbt.find(10));         // bit 0 clear: no retry
}

// The compact block index against a plain map of the same entries: ids
// across several runs of high bits, offsets off the 64-byte grid and past
// 256 GiB (kept whole), repeated ids (the last stays), input out of order.
TEST(Btree, CompactBlockIndexAnswersAsAMapOfTheEntries) {
  std::mt19937_64 random(7);
  std::vector<BbtEntry> input;
  const std::uint64_t highs[] = {0, 0, 0, 1, 0x7FFFFFFF, 0xFFFFFFFF};
  for (int i = 0; i < 4000; ++i) {
    BbtEntry e;
    e.bid = highs[random() % 6] << 32 | (random() % 3000) * 4 | (random() % 4);
    switch (random() % 8) {
      case 0: e.offset = random() % (1ull << 40) | 1; break;               // off the grid
      case 1: e.offset = (1ull << 38) + (random() % 1000) * 64; break;       // past 256 GiB
      default: e.offset = (random() % (1ull << 31)) * 64; break;
    }
    e.stored_size = static_cast<std::uint16_t>(random());
    e.inflated_size = static_cast<std::uint16_t>(random());
    input.push_back(e);
  }
  std::map<Bid, BbtEntry> oracle;
  for (const BbtEntry& e : input) oracle[e.bid] = e;  // the last stays

  // Held in memory, and spilled past 50 entries to a file read through a
  // cache of far fewer pages than it has.
  const SpillFolder folder;
  BbtIndex built(input);
  BbtIndex built_spilled(input, folder.spill());
  // The same through ascending appends of the sorted input, repeats included.
  std::vector<BbtEntry> sorted = input;
  std::stable_sort(sorted.begin(), sorted.end(), [](const BbtEntry& a, const BbtEntry& b) { return a.bid < b.bid; });
  BbtIndex appended;
  BbtIndex appended_spilled(folder.spill());
  for (BbtIndex* index : {&appended, &appended_spilled}) {
    for (const BbtEntry& e : sorted) ASSERT_TRUE(index->append_ascending(e));
    EXPECT_FALSE(index->append_ascending(BbtEntry{0, 64, 1, 1}));  // below the last id
  }
  EXPECT_FALSE(built.spilled());
  EXPECT_TRUE(built_spilled.spilled());
  EXPECT_TRUE(appended_spilled.spilled());
  EXPECT_TRUE(folder.empty());  // the spill file is unlinked once open

  std::vector<BbtEntry> expected;
  for (const auto& [bid, e] : oracle) expected.push_back(e);
  const BbtIndex copied = appended_spilled;  // a file of its own
  EXPECT_TRUE(copied.spilled());
  for (const BbtIndex* index : std::initializer_list<const BbtIndex*>{&built, &appended, &built_spilled, &appended_spilled, &copied}) {
    ASSERT_EQ(index->size(), oracle.size());
    EXPECT_TRUE(index->status());
    EXPECT_EQ(index->to_vector(), expected);
    EXPECT_EQ(index->back(), expected.back());
    // Positions and entries by position, from the end backwards so that
    // the page cache is no help.
    for (std::size_t i = expected.size(); i-- > 0;) {
      ASSERT_EQ((*index)[i], expected[i]) << i;
      ASSERT_EQ(index->position(expected[i].bid), i) << i;
    }
    for (const auto& [bid, e] : oracle) {
      ASSERT_EQ(index->find(bid), e) << bid;
      if (!oracle.count(bid + 4)) {
        EXPECT_FALSE(index->position(bid + 4)) << bid;
      }
      // A miss with bit 0 set retries without it.
      if (!(bid & 1) && !oracle.count(bid | 1)) EXPECT_EQ(index->find(bid | 1), e) << bid;
      if (!oracle.count(bid + 4) && !oracle.count((bid + 4) & ~Bid{1})) EXPECT_FALSE(index->find(bid + 4)) << bid;
    }
  }
}

TEST(Btree, BlockTreeWalksStraightIntoTheCompactIndex) {
  for (const bool reversed : {false, true}) {
    PageImage image;
    const auto root = add_two_leaf_block_tree(image, reversed);
    PstSource source = image.source();
    BbtIndex index;
    ASSERT_TRUE(read_bbt_page(source, image.bytes.size(), root, kUnicode, index));
    ASSERT_EQ(index.size(), 3u) << reversed;
    // In order, the later of two equal ids stays; out of order, the one
    // walked last.
    EXPECT_EQ(index.find(8)->offset, reversed ? 0x2000u : 0x3000u);
    EXPECT_EQ(index.find(12)->offset, 0x4001u);
    EXPECT_EQ(index.find(4)->stored_size, 10u);
  }
}

// A spilled index read from many threads at once through a cache of a few
// pages answers as the same index in memory; the settings reach an index
// walked from a tree; a folder that cannot be had keeps the index in
// memory.
TEST(Btree, SpilledBlockIndexAnswersManyThreadsAsInMemory) {
  std::mt19937_64 random(11);
  std::vector<BbtEntry> input;
  for (std::uint64_t i = 0; i < 40000; ++i)
    input.push_back(BbtEntry{(i << 33) / 3 | 4 * (i % 5), (random() % (1ull << 34)) * 64,
                             static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random())});
  const SpillFolder folder;
  const BbtIndex memory(input);
  const BbtIndex spilled(input, folder.spill(4096));
  ASSERT_TRUE(spilled.spilled());
  ASSERT_EQ(spilled.size(), memory.size());
  EXPECT_EQ(wrong_answers_on_many_threads([&](std::mt19937_64& r, std::size_t& wrong) {
              for (int n = 0; n < 20000; ++n) {
                const std::size_t i = r() % memory.size();
                const Bid bid = memory[i].bid + (r() % 4 == 0 ? 1 : 0);
                if (spilled.find(bid) != memory.find(bid) || spilled.position(bid) != memory.position(bid) ||
                    spilled[i] != memory[i])
                  ++wrong;
              }
            }),
            0u);
  EXPECT_LT(spilled.memory_bytes(), memory.memory_bytes() / 4);

  for (const bool reversed : {false, true}) {
    PageImage image;
    const auto root = add_two_leaf_block_tree(image, reversed);
    PstSource source = image.source();
    BbtIndex walked(folder.spill(1));
    ASSERT_TRUE(read_bbt_page(source, image.bytes.size(), root, kUnicode, walked));
    EXPECT_TRUE(walked.spilled()) << reversed;
    EXPECT_EQ(walked.to_vector(), (std::vector<BbtEntry>{{4, 0x1000, 10, 10}, reversed ? BbtEntry{8, 0x2000, 20, 20} : BbtEntry{8, 0x3000, 30, 30},
                                                         {12, 0x4001, 40, 40}}))
        << reversed;
  }

  BbtSpill nowhere{[]() -> Result<std::filesystem::path> { return fail(EngineError::not_found("no folder")); }, 1, 0};
  const BbtIndex kept(input, nowhere);
  EXPECT_FALSE(kept.spilled());
  EXPECT_EQ(kept.to_vector(), memory.to_vector());
  EXPECT_TRUE(folder.empty());
}

// A spill file that cannot grow (here: past the process's file size limit,
// as on a full disk) leaves the index failed with the system's error, and
// lookups of what was lost answer "absent" instead of reading garbage.
TEST(Btree, SpillFileThatCannotBeWrittenFailsTheIndex) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 2 * 4096;  // two pages of the file
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<BbtEntry> input;
  for (std::uint64_t i = 0; i < 2000; ++i) input.push_back(BbtEntry{4 * (i + 1), 64 * i, 100, 100});
  const SpillFolder folder;
  const BbtIndex index(input, folder.spill(64));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(index.spilled());
  const Result<void> status = index.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Io) << status.error().render();
  EXPECT_EQ(index.find(4), input.front());    // on a page that was written
  EXPECT_FALSE(index.find(input[1000].bid));  // on one that was not
  EXPECT_EQ(index.find(input.back().bid), input.back());  // still in memory

  std::vector<NbtEntry> nodes;
  for (Nid i = 0; i < 2000; ++i) nodes.push_back(NbtEntry{4 * i, 0, 32 * (i + 1), 0x122});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const NbtIndex node_index(nodes, folder.node_spill(64));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_TRUE(node_index.spilled());
  const Result<void> node_status = node_index.status();
  ASSERT_FALSE(node_status);
  EXPECT_EQ(node_status.error().kind(), ErrorKind::Io) << node_status.error().render();
  EXPECT_EQ(node_index.find(32), nodes.front());
  EXPECT_FALSE(node_index.find(nodes[1000].nid));
}

// The node index against a plain map of the same nodes, in memory and
// spilled past a few entries to a file read through a cache of one page a
// shard: by position (backwards, so that the cache is no help), by id
// (misses included), iterated, copied, taken; and from many threads at
// once. A folder that cannot be had keeps the index in memory.
TEST(Btree, NodeIndexAnswersAsAMapInMemoryAndSpilled) {
  std::mt19937_64 random(5);
  std::map<Nid, NbtEntry> oracle;
  while (oracle.size() < 30000) {
    const auto nid = static_cast<Nid>(random()) & ~Nid{1};  // across the whole id space
    oracle[nid] = NbtEntry{random(), random() % 3 ? 0 : random(), nid, static_cast<Nid>(random())};
  }
  std::vector<NbtEntry> expected;
  for (const auto& [nid, e] : oracle) expected.push_back(e);

  const SpillFolder folder;
  const NbtIndex memory(expected);
  const NbtIndex spilled(expected, folder.node_spill());
  // Through the indexes' builder, the nodes out of order: the node index
  // spills where the block index would.
  std::vector<NbtEntry> shuffled = expected;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const std::uint64_t bound = NbtSpill::default_memory_bytes(), cache = NbtSpill::default_cache_bytes();
  NbtSpill::set_defaults(600, 0);
  const BtreeIndexes built = build_btree_indexes(BbtIndex(folder.spill(1 << 20)), shuffled);
  NbtSpill::set_defaults(bound, cache);
  const NbtIndex copied = spilled;
  EXPECT_FALSE(memory.spilled());
  for (const NbtIndex* index : {&spilled, &built.nbt, &copied}) EXPECT_TRUE(index->spilled());
  EXPECT_TRUE(folder.empty());  // the spill files are unlinked once open
  EXPECT_LT(spilled.memory_bytes(), memory.memory_bytes() / 4);

  for (const NbtIndex* index : {&memory, &spilled, &built.nbt, &copied}) {
    ASSERT_EQ(index->size(), expected.size());
    EXPECT_TRUE(index->status());
    EXPECT_EQ(index->to_vector(), expected);
    std::vector<NbtEntry> iterated;
    for (const NbtEntry e : *index) iterated.push_back(e);
    EXPECT_EQ(iterated, expected);
    for (std::size_t i = expected.size(); i-- > 0;) ASSERT_EQ(index->at(i), expected[i]) << i;
    for (const auto& [nid, e] : oracle) {
      ASSERT_EQ(index->find(nid), e) << nid;
      if (!oracle.count(nid + 1)) EXPECT_FALSE(index->contains(nid + 1)) << nid;
    }
    EXPECT_FALSE(index->find(0));
  }

  EXPECT_EQ(wrong_answers_on_many_threads([&](std::mt19937_64& r, std::size_t& wrong) {
              for (int n = 0; n < 20000; ++n) {
                const std::size_t i = r() % expected.size();
                const Nid nid = expected[i].nid + (r() % 4 == 0 ? 1 : 0);
                if (spilled.find(nid) != memory.find(nid) || spilled.at(i) != expected[i]) ++wrong;
              }
              // A stretch walked from a random start, as a reader of the runs would.
              auto it = spilled.begin();
              const std::size_t start = r() % expected.size();
              for (std::size_t i = 0; i < start; ++i) ++it;
              for (std::size_t i = start; it != spilled.end(); ++it, ++i)
                if (*it != expected[i]) ++wrong;
            }),
            0u);

  NbtIndex taken(expected, folder.node_spill());
  EXPECT_EQ(taken.take(), expected);
  EXPECT_EQ(taken.size(), 0u);
  EXPECT_FALSE(taken.spilled());

  NbtSpill nowhere{[]() -> Result<std::filesystem::path> { return fail(EngineError::not_found("no folder")); }, 1, 0};
  const NbtIndex kept(expected, nowhere);
  EXPECT_FALSE(kept.spilled());
  EXPECT_EQ(kept.to_vector(), expected);
  EXPECT_TRUE(folder.empty());
}

TEST(Btree, FullPagesOfferOnlyTheEntriesThatFit) {
  PageImage image;
  std::vector<std::array<std::uint64_t, 3>> many(25, {4, 0x1000, 1});
  const auto page = image.add_page(kPtypeBbt, 0, many, 24);
  image.bytes[page + 488] = 255;
  PstSource source = image.source();
  std::vector<BbtEntry> bbt;
  ASSERT_TRUE(read_bbt_page(source, image.bytes.size(), page, kUnicode, bbt));
  EXPECT_EQ(bbt.size(), 20u);  // 20 x 24 <= 488
  // The same bytes read as an ANSI NBT leaf page: cEnt at 496.
  Bytes8 ansi(1024, 0);
  ansi[512 + 496] = 255;
  auto ansi_source = open_pst_source(PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(ansi)));
  std::vector<NbtEntry> nbt;
  ASSERT_TRUE(read_nbt_page(*ansi_source, ansi.size(), 512, kAnsi, nbt));
  EXPECT_EQ(nbt.size(), 31u);  // 31 x 16 <= 496
}

TEST(Btree, BadTreesFailWithTheirOffsets) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(PageImage&)> build;
    std::string message;
  };
  const Case cases[] = {
      {"names itself",
       [](PageImage& im) {
         const auto leaf = im.add_page(kPtypeNbt, 0, {}, 32);
         const std::uint64_t at = im.bytes.size();
         return im.add_page(kPtypeNbt, 1, {{0, 0, leaf}, {0, 0, at}}, 24);
       },
       "NBT page at offset 1024 references itself"},
      {"cycle",
       [](PageImage& im) {
         // 512 -> 1024 -> 512.
         im.add_page(kPtypeNbt, 2, {{0, 0, 1024}}, 24);
         im.add_page(kPtypeNbt, 1, {{0, 0, 512}}, 24);
         return std::uint64_t{512};
       },
       "NBT page at offset 512 is referenced twice (page cycle)"},
      {"level not below the parent's",
       [](PageImage& im) {
         im.add_page(kPtypeNbt, 1, {{0, 0, 1024}}, 24);
         im.add_page(kPtypeNbt, 1, {}, 24);
         return std::uint64_t{512};
       },
       "NBT page at offset 1024 has level 1, not below its parent's level 1"},
      {"cycle at one level",
       [](PageImage& im) {
         im.add_page(kPtypeNbt, 3, {{0, 0, 1024}, {0, 0, 1024}}, 24);
         im.add_page(kPtypeNbt, 0, {}, 32);
         return std::uint64_t{512};
       },
       "NBT page at offset 1024 is referenced twice (page cycle)"},
      {"zero offset", [](PageImage& im) { return std::uint64_t{0}; },
       "Invalid zero B-tree page offset (expected ptype 0x81)"},
      {"past the end", [](PageImage& im) { return std::uint64_t{4096}; },
       "B-tree page (ptype 0x81) at offset 4096 (512 bytes) exceeds stream length 512"},
      {"overflow", [](PageImage& im) { return ~std::uint64_t{0} - 10; },
       "B-tree page offset overflow at 18446744073709551605"},
  };
  for (const Case& c : cases) {
    PageImage image;
    const std::uint64_t root = c.build(image);
    PstSource source = image.source();
    std::vector<NbtEntry> nbt;
    auto result = read_nbt_page(source, image.bytes.size(), root, kUnicode, nbt);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(result.error().detail(), c.message) << c.name;
  }
}

TEST(Btree, ParentIndexSkipsSelfAndZeroParents) {
  const BtreeIndexes index = build_btree_indexes(
      BbtIndex(), {{0, 0, 0x122, 0x122}, {0, 0, 0x8022, 0x122}, {0, 0, 0x8042, 0x8022}, {0, 0, 0x8062, 0x8022}, {0, 0, 0x21, 0}});
  EXPECT_TRUE(index.children_of(0).empty());
  ASSERT_EQ(index.children_of(0x122).size(), 1u);
  EXPECT_EQ(index.nbt.at(index.children_of(0x122)[0]).nid, 0x8022u);
  ASSERT_EQ(index.children_of(0x8022).size(), 2u);
  EXPECT_EQ(index.nbt.at(index.children_of(0x8022)[1]).nid, 0x8062u);
}

// Raw 4 KB pages of a real OST.
const std::string kRawPages = std::string(QX_SAMPLES_DIR) + "/puffyCid-artemis/forensics/tests/test_data/windows/outlook/windows11/";

Bytes8 raw_page(const char* name) {
  std::ifstream in(kRawPages + name, std::ios::binary);
  return Bytes8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::pair<PstSource, std::uint64_t> four_k_image(const Bytes8& page) {
  Bytes8 image(4096, 0);
  image.insert(image.end(), page.begin(), page.end());
  const auto length = image.size();
  return {std::move(*open_pst_source(PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(image)))), length};
}

TEST(Btree, ReadsRealFourKPages) {
  for (const char* name : {"btree_leaf_block.raw", "btree_leaf_node.raw", "block.raw", "node.raw"})
    QX_SKIP_WITHOUT_SAMPLE(kRawPages + name);
  {
    auto [source, length] = four_k_image(raw_page("btree_leaf_block.raw"));
    std::vector<BbtEntry> bbt;
    ASSERT_TRUE(read_bbt_page(source, length, 4096, kFourK, bbt));
    ASSERT_EQ(bbt.size(), 100u);
    EXPECT_EQ(bbt[0], (BbtEntry{0x4, 0x25000, 172, 172}));
    EXPECT_EQ(bbt[99], (BbtEntry{0xfbc, 0x3a000, 684, 684}));
  }
  {
    auto [source, length] = four_k_image(raw_page("btree_leaf_node.raw"));
    std::vector<NbtEntry> nbt;
    ASSERT_TRUE(read_nbt_page(source, length, 4096, kFourK, nbt));
    ASSERT_EQ(nbt.size(), 117u);
    EXPECT_EQ(nbt[0], (NbtEntry{0x110bc, 0, 0x21, 0}));
    EXPECT_EQ(nbt[116], (NbtEntry{0x103f4, 0x103fe, 0x21c2, 0x2142}));
  }
  for (const char* name : {"block.raw", "node.raw"}) {
    auto [source, length] = four_k_image(raw_page(name));
    const std::uint8_t ptype = name[0] == 'b' ? kPtypeBbt : kPtypeNbt;
    auto page = validate_btree_page(source, length, 4096, kFourK, ptype, ptype == kPtypeBbt ? 24 : 32, 24);
    ASSERT_TRUE(page) << name;
    EXPECT_EQ(page->level, 1);
    EXPECT_EQ(page->entry_size, 24u);
  }
}

TEST(Btree, FourKTrailerFaults) {
  QX_SKIP_WITHOUT_SAMPLE(kRawPages + "btree_leaf_block.raw");
  const Bytes8 good = raw_page("btree_leaf_block.raw");
  struct Case {
    std::size_t at;
    std::vector<std::uint8_t> value;
    std::string message;
  };
  const Case cases[] = {
      {4073, {0x81}, "Invalid 4K B-tree page trailer at offset 4096: expected ptype 0x80, got 0x80/0x81"},
      {4060, {20}, "Unexpected 4K B-tree entry size 20 at offset 4096 (expected 24)"},
      {4056, {170, 0}, "4K B-tree entry count 170 exceeds cEntMax 169 at offset 4096"},
      {4056, {0xFF, 0x00}, "4K B-tree entry count 255 exceeds cEntMax 169 at offset 4096"},
  };
  for (const Case& c : cases) {
    Bytes8 page = good;
    std::copy(c.value.begin(), c.value.end(), page.begin() + c.at);
    auto [source, length] = four_k_image(page);
    std::vector<BbtEntry> bbt;
    auto result = read_bbt_page(source, length, 4096, kFourK, bbt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), c.message);
  }
  Bytes8 page = good;
  page[4058] = page[4059] = 0;  // no cEntMax
  put16(page, 4056, 170);       // 170 x 24 > 4056
  auto [source, length] = four_k_image(page);
  std::vector<BbtEntry> bbt;
  auto result = read_bbt_page(source, length, 4096, kFourK, bbt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), "4K B-tree entry table size overflows 4056-byte page body at offset 4096");
  // cbEnt 0 and cEntMax 0 are accepted.
  page = good;
  page[4058] = page[4059] = page[4060] = 0;
  auto [ok_source, ok_length] = four_k_image(page);
  bbt.clear();
  ASSERT_TRUE(read_bbt_page(ok_source, ok_length, 4096, kFourK, bbt));
  EXPECT_EQ(bbt.size(), 100u);
}

}  // namespace
}  // namespace qx

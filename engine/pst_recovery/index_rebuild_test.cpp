// The rebuilt indexes do not depend on the memory bound: with a bound of a
// few records every sorter spills to many runs and merges them back, and
// the indexes, the stale nodes and the older copies must equal those built
// in memory. Inputs come from carving the sample archives, whole and with
// the header zeroed (no live tree: every node comes from carved pages),
// so that block ids repeat across runs (live, carved page and trailer
// copies of one block) and node copies of one id fall into several runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <type_traits>

#include <tbb/task_arena.h>

#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"
#include "engine/pst_recovery/carve_pass.h"
#include "engine/pst_recovery/index_rebuild.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What the engine hands to the rebuild for one source.
struct Carved {
  NdbLayout layout;
  std::vector<BbtEntry> live_blocks;
  std::vector<NbtEntry> live_nodes;
  std::vector<KeyRange> gaps;
  CarveResult carve;
  // Streamed: the live block entries (none in `live_blocks`) with their
  // verdicts, in the order the pass handed them on.
  bool streamed = false;
  std::vector<std::pair<BbtEntry, BlockCheck>> checked;
};

// `stream`: the live block entries go from the walk into a sorter by
// offset that spills to runs of 16 entries in `stream`, and from it
// through the pass, as the engine hands them on; the live and carved node
// entries are handed on by the walk and the pass.
std::optional<Carved> carve_bytes(const std::vector<std::uint8_t>& bytes, std::size_t window_bytes = 8u << 20,
                                  RecoveryIndexFolder* stream = nullptr) {
  Carved c;
  c.streamed = stream != nullptr;
  std::optional<LiveBlocksByOffset> by_offset;
  if (stream) by_offset.emplace(*stream, "live", 1);
  const LiveEntrySink block_sink{[&](std::span<const BbtEntry> entries) {
                                   for (const BbtEntry& e : entries)
                                     if (auto pushed = by_offset->push(e); !pushed)
                                       ADD_FAILURE() << pushed.error().render();
                                 },
                                 {},
                                 [&] { by_offset->discard(); }};
  const LiveEntrySink node_sink{
      {},
      [&](std::span<const NbtEntry> entries) { c.live_nodes.insert(c.live_nodes.end(), entries.begin(), entries.end()); },
      [&] { c.live_nodes.clear(); }};
  const HeaderFacts header = read_header_facts(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 4096)));
  auto read_page = [&](std::uint64_t offset, std::span<std::uint8_t> page) {
    if (offset > bytes.size() || bytes.size() - offset < page.size()) return false;
    std::memcpy(page.data(), bytes.data() + offset, page.size());
    return true;
  };
  if (header.magic_ok && header.version_ok) {
    c.layout = header.layout;
    LiveTree nodes = walk_live_tree(read_page, header.nbt_root.offset, kPtypeNbt, c.layout, bytes.size(),
                                    stream ? &node_sink : nullptr);
    LiveTree blocks = walk_live_tree(read_page, header.bbt_root.offset, kPtypeBbt, c.layout, bytes.size(),
                                     stream ? &block_sink : nullptr);
    if (!stream) c.live_nodes = std::move(nodes.nbt);
    c.gaps = std::move(nodes.gaps);
    c.live_blocks = std::move(blocks.bbt);
  } else {
    auto layout = detect_layout(bytes, 0);
    if (!layout) return std::nullopt;
    c.layout = *layout;
    c.gaps.push_back(KeyRange{});
  }
  std::sort(c.live_blocks.begin(), c.live_blocks.end(),
            [](const BbtEntry& a, const BbtEntry& b) { return a.offset < b.offset; });
  CarveOptions options;
  options.layout = c.layout;
  options.deep = true;
  if (stream) {
    if (auto opened = by_offset->open(); !opened) return std::nullopt;
    options.next_to_verify = [&] { return by_offset->next(); };
    options.on_verdict = [&](const BbtEntry& e, BlockCheck v) {
      c.checked.emplace_back(e, v);
      return true;
    };
    options.on_node = [&](const CarvedNbtEntry& e) {
      c.carve.nbt.push_back(e);
      return true;
    };
  } else {
    options.verify = c.live_blocks;
  }
  options.window_bytes = window_bytes;
  auto carved = carve_source(
      [&](std::uint64_t offset, std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        if (offset >= bytes.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(buffer.size(), bytes.size() - offset);
        std::memcpy(buffer.data(), bytes.data() + offset, n);
        return n;
      },
      bytes.size(), options);
  if (!carved) return std::nullopt;
  if (stream) carved->nbt = std::move(c.carve.nbt);
  c.carve = std::move(*carved);
  return c;
}

// One rebuild over a copy of the inputs. `streamed`: the carved blocks go
// in through FoundBlocks, as the engine hands them on during the pass.
Result<RebuiltIndexes> rebuild(Carved c, const std::vector<std::uint8_t>& bytes, RecoveryIndexFolder& folder,
                               std::size_t memory_bytes, bool streamed) {
  std::optional<FoundBlocks> found;
  IndexInputs in;
  in.live_blocks = &c.live_blocks;
  in.live_verdicts = &c.carve.verdicts;
  if (streamed) {
    found.emplace(folder, memory_bytes);
    for (const auto& [e, verdict] : c.checked)
      if (auto added = found->add_live(e, verdict); !added) return std::unexpected(added.error());
    for (const CarvedBbtEntry& e : c.carve.bbt)
      if (auto added = found->add(e.entry, false); !added) return std::unexpected(added.error());
    for (const BbtEntry& e : c.carve.trailer_blocks)
      if (auto added = found->add(e, true); !added) return std::unexpected(added.error());
    in.found_blocks = &*found;
  } else {
    in.carved_blocks = &c.carve.bbt;
    in.trailer_blocks = &c.carve.trailer_blocks;
  }
  in.live_nodes = &c.live_nodes;
  in.node_gaps = &c.gaps;
  in.carved_nodes = &c.carve.nbt;
  in.slack_nodes = &c.carve.slack_nodes;
  const NdbLayout layout = c.layout;
  auto verify = [&](const BbtEntry& e) {
    const std::size_t total = layout.aligned_block_size(e.stored_size);
    if (e.stored_size > layout.max_block_data() || e.offset > bytes.size() || bytes.size() - e.offset < total)
      return BlockCheck::Mismatch;
    return check_block(std::span(bytes).subspan(e.offset, total), e.offset, e.bid, e.stored_size, layout);
  };
  return rebuild_indexes(in, verify, folder, memory_bytes);
}

void expect_same(const RebuiltIndexes& a, const RebuiltIndexes& b, const std::string& what) {
  EXPECT_EQ(a.index.bbt.to_vector(), b.index.bbt.to_vector()) << what;
  EXPECT_EQ(a.index.nbt.to_vector(), b.index.nbt.to_vector()) << what;
  EXPECT_EQ(a.stale_nodes, b.stale_nodes) << what;
  EXPECT_EQ(a.older_copies, b.older_copies) << what;
  EXPECT_EQ(a.filled_nodes, b.filled_nodes) << what;
  EXPECT_EQ(a.carved_blocks, b.carved_blocks) << what;
  EXPECT_EQ(a.dropped_blocks, b.dropped_blocks) << what;
}

TEST(IndexRebuild, SpilledToTinyRunsGivesTheIndexesBuiltInMemory) {
  QX_SKIP_WITHOUT_SAMPLES();
  std::size_t compared = 0;
  for (const fs::path& path : testing::sample_archives()) {
    if (fs::file_size(path) < 4096) continue;
    std::vector<std::uint8_t> whole = testing::read_bytes(path);
    std::vector<std::uint8_t> headless = whole;
    std::fill_n(headless.begin(), std::min<std::size_t>(headless.size(), 512), 0);
    for (const auto* bytes : {&whole, &headless}) {
      const std::string what = path.filename().string() + (bytes == &whole ? "" : " (header zeroed)");
      auto carved = carve_bytes(*bytes);
      if (!carved) continue;
      TempDir dir("idx");
      RecoveryIndexFolder folder(dir.path());
      auto in_memory = rebuild(*carved, *bytes, folder, 256u << 20, false);
      ASSERT_TRUE(in_memory) << what << ": " << in_memory.error().render();
      EXPECT_FALSE(in_memory->spilled) << what;
      // The live block entries through a sorter by offset and the pass, as
      // the engine hands them on.
      auto through_pass = carve_bytes(*bytes, 8u << 20, &folder);
      ASSERT_TRUE(through_pass) << what;
      for (const int way : {0, 1, 2}) {
        const bool streamed = way > 0;
        // 1 byte: the smallest buffer the sorters keep (16 records).
        auto spilled = rebuild(way == 2 ? *through_pass : *carved, *bytes, folder, 1, streamed);
        ASSERT_TRUE(spilled) << what << ": " << spilled.error().render();
        const std::string how =
            what + (way == 2 ? ", live blocks through the pass" : streamed ? ", streamed" : ", from lists");
        if (in_memory->index.bbt.size() > 64) {
          EXPECT_TRUE(spilled->spilled) << how;
          EXPECT_TRUE(folder.created()) << how;
        }
        expect_same(*in_memory, *spilled, how);
      }
      // The run files are gone once merged; removing the folder leaves the
      // workspace as it was.
      folder.remove();
      EXPECT_TRUE(dir.entries().empty()) << what;
      ++compared;
    }
  }
  EXPECT_GT(compared, 40u);
}

// Inputs large enough that the sorts run on the worker pool, with block
// and node ids repeated across the live, carved and trailer lists: handed
// over shuffled, on eight threads and spilled to dozens of runs, they give
// the indexes that the same inputs in their first order give on one
// thread in memory. A sort whose order is not total, or a merge that loses
// or repeats a record, shows here.
struct SyntheticInputs {
  std::vector<BbtEntry> live_blocks;
  std::vector<BlockCheck> verdicts;
  std::vector<CarvedBbtEntry> carved_blocks;
  std::vector<BbtEntry> trailer_blocks;
  std::vector<NbtEntry> live_nodes;
  std::vector<KeyRange> gaps;
  std::vector<CarvedNbtEntry> carved_nodes;
  std::vector<NbtEntry> slack_nodes;
};

SyntheticInputs synthetic_inputs(std::mt19937_64& random) {
  auto pick = [&](std::uint64_t from, std::uint64_t to) {
    return std::uniform_int_distribution<std::uint64_t>(from, to)(random);
  };
  auto block = [&] {
    const auto size = static_cast<std::uint16_t>(pick(1, 8000));
    return BbtEntry{pick(1, 30000) * 4, pick(0, 1u << 20) * 64, size, size};
  };
  auto node = [&] {
    const std::uint8_t type = pick(0, 3) == 0 ? kNidTypeNormalFolder : kNidTypeNormalMessage;
    return NbtEntry{pick(0, 3) * 4, pick(0, 1) * 8, static_cast<Nid>(pick(1, 20000) << 5 | type),
                    static_cast<Nid>(pick(1, 50) << 5 | kNidTypeNormalFolder)};
  };
  SyntheticInputs in;
  for (int i = 0; i < 40000; ++i) {
    in.live_blocks.push_back(block());
    const auto v = pick(0, 19);
    in.verdicts.push_back(v == 0 ? BlockCheck::BadCrc : v == 1 ? BlockCheck::Mismatch : BlockCheck::Good);
  }
  for (int i = 0; i < 40000; ++i) {
    BbtEntry e = i % 2 ? block() : in.live_blocks[pick(0, in.live_blocks.size() - 1)];
    if (i % 4 == 0) e.offset = pick(0, 1u << 20) * 64;
    in.carved_blocks.push_back({e, pick(1, 500)});
  }
  for (int i = 0; i < 20000; ++i)
    in.trailer_blocks.push_back(i % 2 ? block() : in.carved_blocks[pick(0, in.carved_blocks.size() - 1)].entry);
  for (int i = 0; i < 30000; ++i) in.live_nodes.push_back(node());
  for (int i = 0; i < 40000; ++i) {
    NbtEntry e = node();
    if (i % 2) e.nid = in.live_nodes[pick(0, in.live_nodes.size() - 1)].nid;
    in.carved_nodes.push_back({e, pick(1, 500)});
  }
  in.gaps = {KeyRange{1000u << 5, 3000u << 5}, KeyRange{12000u << 5, 12500u << 5}};
  for (int i = 0; i < 3000; ++i) in.slack_nodes.push_back(node());
  return in;
}

template <typename T>
void shuffle(std::vector<T>& v, std::mt19937_64& random) {
  std::shuffle(v.begin(), v.end(), random);
}

Result<RebuiltIndexes> rebuild_synthetic(SyntheticInputs c, RecoveryIndexFolder& folder, std::size_t memory_bytes,
                                         bool streamed) {
  std::optional<FoundBlocks> found;
  IndexInputs in;
  in.live_blocks = &c.live_blocks;
  in.live_verdicts = &c.verdicts;
  if (streamed) {
    found.emplace(folder, memory_bytes);
    for (const CarvedBbtEntry& e : c.carved_blocks)
      if (auto added = found->add(e.entry, false); !added) return std::unexpected(added.error());
    for (const BbtEntry& e : c.trailer_blocks)
      if (auto added = found->add(e, true); !added) return std::unexpected(added.error());
    in.found_blocks = &*found;
  } else {
    in.carved_blocks = &c.carved_blocks;
    in.trailer_blocks = &c.trailer_blocks;
  }
  in.live_nodes = &c.live_nodes;
  in.node_gaps = &c.gaps;
  in.carved_nodes = &c.carved_nodes;
  in.slack_nodes = &c.slack_nodes;
  // A verdict that depends on the entry alone.
  auto verify = [](const BbtEntry& e) { return (e.offset / 64 + e.bid) % 3 ? BlockCheck::Good : BlockCheck::BadCrc; };
  return rebuild_indexes(in, verify, folder, memory_bytes);
}

TEST(IndexRebuild, LargeShuffledInputsOnManyThreadsGiveTheIndexesOfOneThread) {
  std::mt19937_64 random(20240611);
  const SyntheticInputs first = synthetic_inputs(random);
  TempDir dir("idx");
  RecoveryIndexFolder folder(dir.path());
  std::optional<Result<RebuiltIndexes>> expected;
  tbb::task_arena(1).execute([&] { expected = rebuild_synthetic(first, folder, 256u << 20, false); });
  ASSERT_TRUE(*expected) << (*expected).error().render();
  const RebuiltIndexes& want = **expected;
  EXPECT_FALSE(want.spilled);
  EXPECT_GT(want.index.bbt.size(), 20000u);
  EXPECT_GT(want.carved_blocks, 0u);
  EXPECT_GT(want.dropped_blocks, 0u);
  EXPECT_GT(want.filled_nodes, 0u);
  EXPECT_GT(want.stale_nodes.size(), 0u);
  EXPECT_GT(want.older_copies.size(), 0u);
  for (const bool streamed : {false, true}) {
    for (const std::size_t memory : {std::size_t{64} << 10, std::size_t{256} << 20}) {
      SyntheticInputs shuffled = first;
      std::vector<std::size_t> order(shuffled.live_blocks.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      shuffle(order, random);
      for (std::size_t i = 0; i < order.size(); ++i) {
        shuffled.live_blocks[i] = first.live_blocks[order[i]];
        shuffled.verdicts[i] = first.verdicts[order[i]];
      }
      shuffle(shuffled.carved_blocks, random);
      shuffle(shuffled.trailer_blocks, random);
      shuffle(shuffled.live_nodes, random);
      shuffle(shuffled.carved_nodes, random);
      std::optional<Result<RebuiltIndexes>> got;
      tbb::task_arena(8).execute([&] { got = rebuild_synthetic(shuffled, folder, memory, streamed); });
      const std::string how =
          std::string(streamed ? "streamed" : "from lists") + ", " + std::to_string(memory) + " bytes";
      ASSERT_TRUE(*got) << how << ": " << (*got).error().render();
      EXPECT_EQ((*got)->spilled, memory < (1u << 20)) << how;
      expect_same(want, **got, how);
    }
  }
  folder.remove();
  EXPECT_TRUE(dir.entries().empty());
}

// The live walk takes the subtrees below the root's children on the pool.
// Over the samples' trees, on eight threads, it finds the entries the
// archive reader's own tree walk finds, in its order. With the second
// child of a root made to name the first child's page (the page CRC made
// good again), the first subtree is met twice: its entries come once, the
// second subtree's are gone, and the second meeting is one damaged page.
template <typename Entry>
std::vector<Entry> entries_of(const LiveTree& tree) {
  if constexpr (std::is_same_v<Entry, BbtEntry>) return tree.bbt;
  else return tree.nbt;
}

template <typename Entry>
std::optional<std::vector<Entry>> read_by_reader(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                                                 NdbLayout layout) {
  PstSource source =
      std::move(*open_pst_source(PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(bytes))));
  std::vector<Entry> out;
  Result<void> read;
  if constexpr (std::is_same_v<Entry, BbtEntry>) read = read_bbt_page(source, bytes.size(), offset, layout.btree(), out);
  else read = read_nbt_page(source, bytes.size(), offset, layout.btree(), out);
  if (!read) return std::nullopt;
  return out;
}

template <typename Entry>
void check_walk(const std::vector<std::uint8_t>& whole, std::uint64_t root, std::uint8_t ptype, NdbLayout layout,
                const std::string& what, std::size_t& walked, std::size_t& damaged) {
  auto walk = [&](const std::vector<std::uint8_t>& bytes) {
    auto read_page = [&](std::uint64_t offset, std::span<std::uint8_t> page) {
      if (offset > bytes.size() || bytes.size() - offset < page.size()) return false;
      std::memcpy(page.data(), bytes.data() + offset, page.size());
      return true;
    };
    LiveTree tree;
    tbb::task_arena(8).execute([&] { tree = walk_live_tree(read_page, root, ptype, layout, bytes.size()); });
    // Handed on a part at a time, the entries are those kept, in order; a
    // walk started over voids what it handed on first.
    std::vector<Entry> handed;
    auto hand = [&](auto e) { handed.insert(handed.end(), e.begin(), e.end()); };
    LiveEntrySink sink;
    if constexpr (std::is_same_v<Entry, BbtEntry>) sink.blocks = hand;
    else sink.nodes = hand;
    sink.discard = [&] { handed.clear(); };
    LiveTree sunk;
    tbb::task_arena(8).execute([&] { sunk = walk_live_tree(read_page, root, ptype, layout, bytes.size(), &sink); });
    EXPECT_TRUE(sunk.bbt.empty() && sunk.nbt.empty()) << what;
    EXPECT_EQ(handed, entries_of<Entry>(tree)) << what;
    EXPECT_EQ(sunk.gaps.size(), tree.gaps.size()) << what;
    EXPECT_EQ(sunk.damaged_pages, tree.damaged_pages) << what;
    return tree;
  };
  const auto expected = read_by_reader<Entry>(whole, root, layout);
  if (!expected) return;
  const LiveTree healthy = walk(whole);
  EXPECT_EQ(entries_of<Entry>(healthy), *expected) << what;
  EXPECT_TRUE(healthy.gaps.empty()) << what;
  ++walked;

  const auto root_page = std::span(whole).subspan(root, layout.page_size());
  const auto info = check_btree_page(root_page, root, layout);
  if (!info || info->level == 0 || info->entry_count < 2) return;
  const auto children = parse_btree_children(root_page, *info, layout);
  const auto second = read_by_reader<Entry>(whole, children[1].offset, layout);
  if (!second) return;
  std::vector<std::uint8_t> bytes = whole;
  const std::size_t key = layout.unicode || layout.four_k ? 8 : 4;
  std::uint8_t* entry = bytes.data() + root;
  std::memcpy(entry + info->entry_size + key, entry + key, info->entry_size - key);
  const std::size_t t = layout.page_trailer_offset();
  const std::uint32_t crc = ndb_crc_fast(std::span(bytes).subspan(root, t));
  std::memcpy(bytes.data() + root + t + (layout.unicode || layout.four_k ? 4 : 8), &crc, 4);
  const LiveTree twice = walk(bytes);
  std::vector<Entry> left;
  for (const Entry& e : *expected)
    if (std::find(second->begin(), second->end(), e) == second->end()) left.push_back(e);
  EXPECT_EQ(entries_of<Entry>(twice), left) << what << " (a child named twice)";
  EXPECT_EQ(twice.damaged_pages, 1u) << what;
  EXPECT_EQ(twice.gaps.size(), 1u) << what;
  ++damaged;
}

TEST(LiveTreeWalk, SubtreesOnManyThreadsFindWhatTheReaderFindsAndAPageNamedTwiceOnce) {
  QX_SKIP_WITHOUT_SAMPLES();
  std::size_t walked = 0, damaged = 0;
  for (const fs::path& path : testing::sample_archives()) {
    if (fs::file_size(path) < 4096) continue;
    const std::vector<std::uint8_t> bytes = testing::read_bytes(path);
    const HeaderFacts header = read_header_facts(std::span(bytes).first(4096));
    if (!header.magic_ok || !header.version_ok) continue;
    const std::string what = path.filename().string();
    check_walk<BbtEntry>(bytes, header.bbt_root.offset, kPtypeBbt, header.layout, what + " blocks", walked, damaged);
    check_walk<NbtEntry>(bytes, header.nbt_root.offset, kPtypeNbt, header.layout, what + " nodes", walked, damaged);
  }
  EXPECT_GT(walked, 40u);
  EXPECT_GT(damaged, 10u);
}

// Windows are checked on several threads and taken in file order: cut
// into the smallest windows (pages and blocks across every boundary), on
// eight threads, the pass finds what one window over the whole file finds
// on one thread, in the same order. Truncated copies end inside a block.
TEST(CarvePass, SmallWindowsOnManyThreadsFindWhatOneWindowFinds) {
  QX_SKIP_WITHOUT_SAMPLES();
  std::size_t compared = 0, past_cut = 0;
  for (const fs::path& path : testing::sample_archives()) {
    if (fs::file_size(path) < 4096) continue;
    std::vector<std::uint8_t> whole = testing::read_bytes(path);
    std::vector<std::uint8_t> headless = whole;
    std::fill_n(headless.begin(), std::min<std::size_t>(headless.size(), 512), 0);
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 7 / 10 + 13));
    for (const auto* bytes : {&whole, &headless, &cut}) {
      const std::string what = path.filename().string() +
                               (bytes == &whole ? "" : bytes == &headless ? " (header zeroed)" : " (cut at 70%)");
      TempDir dir("idx");
      RecoveryIndexFolder folder(dir.path());
      std::optional<Carved> one, many, streamed;
      tbb::task_arena(1).execute([&] { one = carve_bytes(*bytes, bytes->size() + 4096); });
      tbb::task_arena(8).execute([&] { many = carve_bytes(*bytes, 1); });
      tbb::task_arena(8).execute([&] { streamed = carve_bytes(*bytes, 1, &folder); });
      ASSERT_EQ(one.has_value(), many.has_value()) << what;
      ASSERT_EQ(one.has_value(), streamed.has_value()) << what;
      if (!one) continue;
      const CarveResult& a = one->carve;
      const CarveResult& b = many->carve;
      // Streamed, each live entry comes back once with the verdict the
      // list gives it, those past the end of a cut copy included.
      std::vector<std::pair<BbtEntry, BlockCheck>> listed;
      for (std::size_t i = 0; i < one->live_blocks.size(); ++i) listed.emplace_back(one->live_blocks[i], a.verdicts[i]);
      auto by_entry = [](const std::pair<BbtEntry, BlockCheck>& x, const std::pair<BbtEntry, BlockCheck>& y) {
        return std::tie(x.first.offset, x.first.bid, x.first.stored_size, x.first.inflated_size, x.second) <
               std::tie(y.first.offset, y.first.bid, y.first.stored_size, y.first.inflated_size, y.second);
      };
      std::vector<std::pair<BbtEntry, BlockCheck>> checked = streamed->checked;
      std::sort(listed.begin(), listed.end(), by_entry);
      std::sort(checked.begin(), checked.end(), by_entry);
      EXPECT_EQ(listed, checked) << what;
      EXPECT_TRUE(streamed->live_blocks.empty() && streamed->carve.verdicts.empty()) << what;
      if (listed.size() > 64) {
        EXPECT_TRUE(folder.created()) << what;
      }
      EXPECT_EQ(a.bbt, streamed->carve.bbt) << what;
      EXPECT_EQ(a.nbt, streamed->carve.nbt) << what;
      EXPECT_EQ(a.trailer_blocks, streamed->carve.trailer_blocks) << what;
      EXPECT_EQ(a.bbt, b.bbt) << what;
      EXPECT_EQ(a.nbt, b.nbt) << what;
      EXPECT_EQ(a.slack_nodes, b.slack_nodes) << what;
      EXPECT_EQ(a.trailer_blocks, b.trailer_blocks) << what;
      EXPECT_EQ(a.verdicts, b.verdicts) << what;
      EXPECT_EQ(a.newest_nbt, b.newest_nbt) << what;
      EXPECT_EQ(a.top_nbt_level, b.top_nbt_level) << what;
      EXPECT_EQ(a.bbt_pages, b.bbt_pages) << what;
      EXPECT_EQ(a.nbt_pages, b.nbt_pages) << what;
      EXPECT_EQ(a.offgrid_pages, b.offgrid_pages) << what;
      EXPECT_EQ(a.trailer_block_count, b.trailer_block_count) << what;
      if (bytes == &whole && !a.verdicts.empty())
        EXPECT_GT(std::count(a.verdicts.begin(), a.verdicts.end(), BlockCheck::Good), 0) << what;
      if (bytes == &cut) past_cut += static_cast<std::size_t>(std::count(a.verdicts.begin(), a.verdicts.end(), BlockCheck::Mismatch));
      folder.remove();
      EXPECT_TRUE(dir.entries().empty()) << what;
      ++compared;
    }
  }
  EXPECT_GT(compared, 40u);
  EXPECT_GT(past_cut, 0u);
}

}  // namespace
}  // namespace qx

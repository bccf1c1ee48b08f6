#include "engine/pst_recovery/ndb_carver.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include <tbb/parallel_pipeline.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include "engine/common/binary_reader.h"
#include "engine/ndb/ndb_crypt.h"

namespace qx {

namespace {

constexpr std::size_t kMaxTreeLevels = 8;

struct EntrySizes {
  std::size_t bbt_leaf;
  std::size_t nbt_leaf;
  std::size_t intermediate;
};
EntrySizes entry_sizes(NdbLayout layout) {
  if (layout.unicode || layout.four_k) return {24, 32, 24};
  return {12, 16, 12};
}

std::size_t entry_area(NdbLayout layout) {
  if (layout.four_k) return 4056;
  return layout.unicode ? 488 : 496;
}

}  // namespace

std::uint16_t ndb_signature(std::uint64_t offset, std::uint64_t bid) {
  const auto v = static_cast<std::uint32_t>(offset ^ bid);
  return static_cast<std::uint16_t>((v >> 16) ^ (v & 0xFFFF));
}

std::uint32_t ndb_crc_fast(std::span<const std::uint8_t> data) {
  // libdeflate's CRC inverts before and after; the trailers' form does not.
  return ~libdeflate_crc32(0xFFFFFFFFu, data.data(), data.size());
}

HeaderFacts read_header_facts(std::span<const std::uint8_t> head) {
  HeaderFacts facts;
  if (head.size() < 512) return facts;
  facts.magic_ok = load_le<std::uint32_t>(head.data()) == kPstMagic;
  facts.client_magic = load_le<std::uint16_t>(head.data() + 8);
  facts.version = load_le<std::uint16_t>(head.data() + 10);
  const std::uint16_t v = facts.version;
  facts.version_ok = v == 14 || v == 15 || v == 21 || v == 23 || v == 36 || v == 37;
  facts.layout.unicode = v >= 20;
  facts.layout.four_k = v >= 36;
  const bool crc_partial = ndb_crc_fast(head.subspan(8, 471)) == load_le<std::uint32_t>(head.data() + 4);
  if (facts.layout.unicode) {
    const bool full = head.size() >= 528 &&
                      ndb_crc_fast(head.subspan(8, 516)) == load_le<std::uint32_t>(head.data() + 524);
    facts.crc_ok = crc_partial && full;
    facts.nbt_root = {load_le<std::uint64_t>(head.data() + 216), load_le<std::uint64_t>(head.data() + 224)};
    facts.bbt_root = {load_le<std::uint64_t>(head.data() + 232), load_le<std::uint64_t>(head.data() + 240)};
    facts.crypt_method = head.size() > 513 ? head[513] : 0xFF;
  } else {
    facts.crc_ok = crc_partial;
    facts.nbt_root = {load_le<std::uint32_t>(head.data() + 184), load_le<std::uint32_t>(head.data() + 188)};
    facts.bbt_root = {load_le<std::uint32_t>(head.data() + 192), load_le<std::uint32_t>(head.data() + 196)};
    facts.crypt_method = head[461];
  }
  facts.crypt_known = facts.crypt_method <= 2;
  return facts;
}

std::optional<CheckedPage> check_btree_page(std::span<const std::uint8_t> page, std::uint64_t offset,
                                            NdbLayout layout) {
  if (page.size() < layout.page_size()) return std::nullopt;
  const std::uint8_t* p = page.data();
  const std::size_t t = layout.page_trailer_offset();
  const std::uint8_t ptype = p[t];
  if (ptype != p[t + 1] || (ptype != kPtypeBbt && ptype != kPtypeNbt)) return std::nullopt;
  CheckedPage info;
  info.ptype = ptype;
  const std::uint16_t signature = load_le<std::uint16_t>(p + t + 2);
  std::uint32_t crc;
  if (layout.unicode || layout.four_k) {
    crc = load_le<std::uint32_t>(p + t + 4);
    info.bid = load_le<std::uint64_t>(p + t + 8);
  } else {
    info.bid = load_le<std::uint32_t>(p + t + 4);
    crc = load_le<std::uint32_t>(p + t + 8);
  }
  if (ndb_crc_fast(page.first(t)) != crc) return std::nullopt;
  info.signature_ok = signature == ndb_signature(offset, info.bid);

  const EntrySizes sizes = entry_sizes(layout);
  std::size_t count, stored_size;
  if (layout.four_k) {
    count = load_le<std::uint16_t>(p + 4056);
    stored_size = p[4060];
    info.level = p[4061];
  } else {
    const std::size_t at = layout.unicode ? 488 : 496;
    count = p[at];
    stored_size = p[at + 2];
    info.level = p[at + 3];
  }
  if (info.level > kMaxTreeLevels) return std::nullopt;
  std::size_t expected = info.level > 0 ? sizes.intermediate : ptype == kPtypeBbt ? sizes.bbt_leaf : sizes.nbt_leaf;
  // 4 KB leaf entries of the block tree carry an inflated size and padding;
  // take the stored size when it is at least the known one.
  if (layout.four_k && stored_size >= expected && stored_size <= 64) expected = stored_size;
  if (stored_size != expected) return std::nullopt;
  if (count * expected > entry_area(layout)) return std::nullopt;
  info.entry_count = static_cast<std::uint16_t>(count);
  info.entry_size = static_cast<std::uint16_t>(expected);
  return info;
}

void parse_bbt_leaf(std::span<const std::uint8_t> page, const CheckedPage& info, NdbLayout layout,
                    std::vector<BbtEntry>& out) {
  const bool wide = layout.unicode || layout.four_k;
  for (std::size_t i = 0; i < info.entry_count; ++i) {
    const std::uint8_t* e = page.data() + i * info.entry_size;
    out.push_back(decode_bbt_entry(e, wide, layout.four_k));
  }
}

void parse_nbt_leaf(std::span<const std::uint8_t> page, const CheckedPage& info, NdbLayout layout,
                    std::vector<NbtEntry>& out) {
  const bool wide = layout.unicode || layout.four_k;
  for (std::size_t i = 0; i < info.entry_count; ++i) {
    const std::uint8_t* e = page.data() + i * info.entry_size;
    out.push_back(decode_nbt_entry(e, wide));
  }
}

std::vector<BtreeChild> parse_btree_children(std::span<const std::uint8_t> page, const CheckedPage& info,
                                             NdbLayout layout) {
  std::vector<BtreeChild> children;
  const bool wide = layout.unicode || layout.four_k;
  for (std::size_t i = 0; i < info.entry_count; ++i) {
    const std::uint8_t* e = page.data() + i * info.entry_size;
    BtreeChild child;
    if (wide) {
      child.key = load_le<std::uint64_t>(e);
      child.bid = load_le<std::uint64_t>(e + 8);
      child.offset = load_le<std::uint64_t>(e + 16);
    } else {
      child.key = load_le<std::uint32_t>(e);
      child.bid = load_le<std::uint32_t>(e + 4);
      child.offset = load_le<std::uint32_t>(e + 8);
    }
    children.push_back(child);
  }
  return children;
}

BlockTrailer read_block_trailer(std::span<const std::uint8_t> tail, NdbLayout layout) {
  const std::uint8_t* t = tail.data() + tail.size() - layout.block_trailer_size();
  BlockTrailer trailer;
  trailer.size = load_le<std::uint16_t>(t);
  trailer.signature = load_le<std::uint16_t>(t + 2);
  if (layout.unicode || layout.four_k) {
    trailer.crc = load_le<std::uint32_t>(t + 4);
    trailer.bid = load_le<std::uint64_t>(t + 8);
  } else {
    trailer.bid = load_le<std::uint32_t>(t + 4);
    trailer.crc = load_le<std::uint32_t>(t + 8);
  }
  trailer.inflated_size = layout.four_k ? load_le<std::uint16_t>(t + 18) : trailer.size;
  return trailer;
}

BlockCheck check_block(std::span<const std::uint8_t> block, std::uint64_t offset, Bid expected_bid,
                       std::uint16_t expected_size, NdbLayout layout) {
  if (expected_size > layout.max_block_data()) return BlockCheck::Mismatch;
  const std::size_t total = layout.aligned_block_size(expected_size);
  if (block.size() < total) return BlockCheck::Mismatch;
  const BlockTrailer trailer = read_block_trailer(block.first(total), layout);
  // Bit 0 of a block id is a reference-count mark some writers set in the
  // index but not in the trailer.
  if (trailer.size != expected_size || (trailer.bid & ~Bid{1}) != (expected_bid & ~Bid{1}) ||
      trailer.signature != ndb_signature(offset, trailer.bid))
    return BlockCheck::Mismatch;
  if (ndb_crc_fast(block.first(expected_size)) != trailer.crc) return BlockCheck::BadCrc;
  return BlockCheck::Good;
}

namespace {

// Room for as many leaf entries as the tree below a root can hold (capped
// by the file's size and at 1 GiB), so that the list is never regrown: a
// regrowth holds the old and the new list at once. Room no entry fills is
// never touched and takes no memory.
void reserve_below_root(LiveTree& tree, std::uint8_t ptype, const CheckedPage& root, std::uint64_t page_size,
                        std::uint64_t file_length) {
  const std::uint64_t entry_size = ptype == kPtypeBbt ? sizeof(BbtEntry) : sizeof(NbtEntry);
  const std::uint64_t cap = std::min<std::uint64_t>((1ull << 30) / entry_size, file_length / 64);
  const std::uint64_t fan = std::max<std::uint64_t>(2, page_size / std::max<std::size_t>(root.entry_size, 8));
  std::uint64_t bound = std::max<std::size_t>(root.entry_count, 1);
  for (std::uint8_t level = 0; level < root.level && bound < cap; ++level) bound *= fan;
  bound = std::min(bound, cap);
  if (ptype == kPtypeBbt) tree.bbt.reserve(static_cast<std::size_t>(bound));
  else tree.nbt.reserve(static_cast<std::size_t>(bound));
}

}  // namespace

namespace {

struct PendingPage {
  std::uint64_t offset;
  int parent_level;
  KeyRange range;
  unsigned depth;
};

// What one part of a walk found. The subtree below one page is a part of
// its own, walked apart from the rest; what the walk met between such
// subtrees (leaves above them in a tree of uneven depth, damage) is kept in
// the parts between them, so that the parts taken in order give the walk's
// order.
struct WalkPart {
  std::optional<PendingPage> subtree;
  std::vector<BbtEntry> bbt;
  std::vector<NbtEntry> nbt;
  std::vector<KeyRange> gaps;
  std::unordered_set<std::uint64_t> visited;  // of a subtree's walk
  std::uint64_t pages = 0;
  std::uint64_t damaged_pages = 0;
};

constexpr unsigned kNoDeferral = ~0u;

// Walks depth-first, left to right, from `start`, into `parts.back()`
// (`visited`: the pages this walk took). With `defer_depth` set after the
// root is read, a page met at that depth is not read: it becomes a part of
// its own, and a new part takes what follows it.
void walk_pages(const PageReader& read_page, PendingPage start, std::uint8_t ptype, NdbLayout layout,
                std::uint64_t file_length, std::unordered_set<std::uint64_t>& visited, std::vector<WalkPart>& parts,
                bool defer) {
  std::vector<PendingPage> stack{start};
  std::vector<std::uint8_t> page(layout.page_size());
  const std::uint64_t page_size = layout.page_size();
  unsigned defer_depth = kNoDeferral;
  while (!stack.empty()) {
    const PendingPage pending = stack.back();
    stack.pop_back();
    if (pending.depth == defer_depth) {
      parts.emplace_back().subtree = pending;
      parts.emplace_back();
      continue;
    }
    WalkPart& part = parts.back();
    auto damaged = [&] {
      ++part.damaged_pages;
      part.gaps.push_back(pending.range);
    };
    if (pending.offset == 0 || pending.offset > file_length || file_length - pending.offset < page_size ||
        !visited.insert(pending.offset).second) {
      damaged();
      continue;
    }
    if (!read_page(pending.offset, page)) {
      damaged();
      continue;
    }
    auto info = check_btree_page(page, pending.offset, layout);
    if (!info || info->ptype != ptype ||
        (pending.parent_level >= 0 && static_cast<int>(info->level) >= pending.parent_level)) {
      damaged();
      continue;
    }
    ++part.pages;
    if (pending.parent_level < 0 && info->level > 0) {
      LiveTree room;
      reserve_below_root(room, ptype, *info, page_size, file_length);
      part.bbt = std::move(room.bbt);
      part.nbt = std::move(room.nbt);
      // Subtrees of the pages one level above the leaves (of the leaves
      // below a root of level 1) are walked apart.
      if (defer) defer_depth = info->level >= 2 ? info->level - 1u : 1u;
    }
    if (info->level == 0) {
      if (ptype == kPtypeBbt) parse_bbt_leaf(page, *info, layout, part.bbt);
      else parse_nbt_leaf(page, *info, layout, part.nbt);
      continue;
    }
    const auto children = parse_btree_children(page, *info, layout);
    for (std::size_t i = children.size(); i-- > 0;) {
      KeyRange range{std::max(children[i].key, pending.range.first), pending.range.last};
      if (i + 1 < children.size() && children[i + 1].key > 0) range.last = std::min(range.last, children[i + 1].key - 1);
      stack.push_back({children[i].offset, info->level, range, pending.depth + 1});
    }
  }
}

template <typename T>
void append_and_free(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
  std::vector<T>().swap(from);
}

// A walk that found everything in its first part.
LiveTree tree_of(WalkPart& part) {
  LiveTree tree;
  tree.bbt = std::move(part.bbt);
  tree.nbt = std::move(part.nbt);
  tree.gaps = std::move(part.gaps);
  tree.pages = part.pages;
  tree.damaged_pages = part.damaged_pages;
  return tree;
}

LiveTree walk_in_one(const PageReader& read_page, std::uint64_t root_offset, std::uint8_t ptype, NdbLayout layout,
                     std::uint64_t file_length) {
  std::vector<WalkPart> parts(1);
  std::unordered_set<std::uint64_t> visited;
  walk_pages(read_page, {root_offset, -1, KeyRange{}, 0}, ptype, layout, file_length, visited, parts, false);
  return tree_of(parts[0]);
}

}  // namespace

// The pages are read one at a time, each a read of its own: the subtrees
// below the pages one level above the leaves are walked on the worker pool
// and taken in walk order. Each is walked with a set of the pages it met
// of its own; when no page was met by two of them (nor by one of them and
// the walk above), each met the pages a single walk would have, in the same
// order, and found what it would have. Else the tree (damaged: a page named
// twice) is walked again in one walk.
LiveTree walk_live_tree(const PageReader& read_page, std::uint64_t root_offset, std::uint8_t ptype,
                        NdbLayout layout, std::uint64_t file_length, const LiveEntrySink* sink) {
  // Answers whether the entries went to the sink.
  auto hand_on = [&]<typename Entry>(std::vector<Entry>& entries) {
    if (!sink) return false;
    if (!entries.empty()) {
      if constexpr (std::is_same_v<Entry, BbtEntry>) sink->blocks(entries);
      else sink->nodes(entries);
    }
    std::vector<Entry>().swap(entries);
    return true;
  };
  std::vector<WalkPart> parts(1);
  std::unordered_set<std::uint64_t> top_visited;
  walk_pages(read_page, {root_offset, -1, KeyRange{}, 0}, ptype, layout, file_length, top_visited, parts, true);
  // The first part holds the room reserved below the root; the others are
  // taken into it.
  LiveTree tree = tree_of(parts[0]);
  hand_on(tree.bbt);
  hand_on(tree.nbt);
  if (parts.size() == 1) return tree;
  std::vector<std::uint64_t> met(top_visited.begin(), top_visited.end());
  std::unordered_set<std::uint64_t>().swap(top_visited);
  std::size_t next = 1;
  const std::size_t in_flight =
      2 * std::clamp<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), 1, 64);
  auto next_part = [&](tbb::flow_control& fc) -> WalkPart* {
    if (next == parts.size()) {
      fc.stop();
      return nullptr;
    }
    return &parts[next++];
  };
  auto walk_part = [&](WalkPart* part) {
    if (!part->subtree) return part;
    std::vector<WalkPart> one(1);
    walk_pages(read_page, *part->subtree, ptype, layout, file_length, one[0].visited, one, false);
    *part = std::move(one[0]);
    return part;
  };
  auto take_part = [&](WalkPart* part) {
    if (!hand_on(part->bbt)) append_and_free(tree.bbt, part->bbt);
    if (!hand_on(part->nbt)) append_and_free(tree.nbt, part->nbt);
    append_and_free(tree.gaps, part->gaps);
    tree.pages += part->pages;
    tree.damaged_pages += part->damaged_pages;
    met.insert(met.end(), part->visited.begin(), part->visited.end());
    std::unordered_set<std::uint64_t>().swap(part->visited);
  };
  tbb::parallel_pipeline(in_flight,
                         tbb::make_filter<void, WalkPart*>(tbb::filter_mode::serial_in_order, next_part) &
                             tbb::make_filter<WalkPart*, WalkPart*>(tbb::filter_mode::parallel, walk_part) &
                             tbb::make_filter<WalkPart*, void>(tbb::filter_mode::serial_in_order, take_part));
  std::vector<WalkPart>().swap(parts);
  tbb::parallel_sort(met.begin(), met.end());
  if (std::adjacent_find(met.begin(), met.end()) == met.end()) return tree;
  tree = LiveTree();
  if (sink) sink->discard();
  tree = walk_in_one(read_page, root_offset, ptype, layout, file_length);
  hand_on(tree.bbt);
  hand_on(tree.nbt);
  return tree;
}

std::optional<NdbLayout> detect_layout(std::span<const std::uint8_t> bytes, std::uint64_t base_offset) {
  const NdbLayout candidates[] = {{true, false}, {false, false}, {true, true}};
  std::array<std::size_t, 3> pages{}, blocks{};
  for (std::size_t c = 0; c < 3; ++c) {
    const NdbLayout layout = candidates[c];
    const std::size_t ps = layout.page_size();
    for (std::size_t at = (ps - base_offset % ps) % ps; at + ps <= bytes.size(); at += ps)
      if (check_btree_page(bytes.subspan(at, ps), base_offset + at, layout)) ++pages[c];
  }
  const auto best_pages = std::max_element(pages.begin(), pages.end());
  if (*best_pages > 0) return candidates[best_pages - pages.begin()];
  for (std::size_t c = 0; c < 3; ++c) {
    const NdbLayout layout = candidates[c];
    const std::size_t align = layout.block_alignment();
    const std::size_t trailer = layout.block_trailer_size();
    for (std::size_t end = align; end <= bytes.size(); end += align) {
      const std::uint64_t file_end = base_offset + end;
      if (file_end % align != 0) continue;
      const BlockTrailer t = read_block_trailer(bytes.subspan(end - trailer, trailer), layout);
      if (t.bid == 0 || t.size > layout.max_block_data()) continue;
      const std::size_t total = layout.aligned_block_size(t.size);
      if (total > end) continue;
      const std::uint64_t start = file_end - total;
      if (t.signature != ndb_signature(start, t.bid)) continue;
      if (ndb_crc_fast(bytes.subspan(end - total, t.size)) == t.crc) ++blocks[c];
    }
  }
  const auto best_blocks = std::max_element(blocks.begin(), blocks.end());
  if (*best_blocks > 0) return candidates[best_blocks - blocks.begin()];
  return std::nullopt;
}

std::optional<std::uint8_t> detect_crypt_method(const std::vector<std::vector<std::uint8_t>>& blocks,
                                                const std::vector<Bid>& bids) {
  std::array<std::size_t, 3> hits{};
  for (std::size_t i = 0; i < blocks.size() && i < bids.size(); ++i) {
    if (bid_is_internal(bids[i]) || blocks[i].size() < 12) continue;
    for (std::uint8_t method = 0; method < 3; ++method) {
      std::array<std::uint8_t, 4> head;
      std::copy_n(blocks[i].begin(), 4, head.begin());
      // Cyclic decoding depends on the position only through the key, so
      // the first bytes decode alone.
      ndb_decode_block(head, method, static_cast<std::uint32_t>(bids[i]));
      const std::uint8_t client = head[3];
      if (head[2] == 0xEC && (client == 0xBC || client == 0x7C || client == 0xB5 || client == 0x6C ||
                              client == 0x8C || client == 0x4C || client == 0xA5 || client == 0x94))
        ++hits[method];
    }
  }
  const auto best = std::max_element(hits.begin(), hits.end());
  if (*best == 0) return std::nullopt;
  return static_cast<std::uint8_t>(best - hits.begin());
}

}  // namespace qx

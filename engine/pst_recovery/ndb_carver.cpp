#include "engine/pst_recovery/ndb_carver.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <unordered_set>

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

LiveTree walk_live_tree(const PageReader& read_page, std::uint64_t root_offset, std::uint8_t ptype,
                        NdbLayout layout, std::uint64_t file_length) {
  LiveTree tree;
  struct Pending {
    std::uint64_t offset;
    int parent_level;
    KeyRange range;
  };
  std::vector<Pending> stack{{root_offset, -1, KeyRange{}}};
  std::unordered_set<std::uint64_t> visited;
  std::vector<std::uint8_t> page(layout.page_size());
  const std::uint64_t page_size = layout.page_size();
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    auto damaged = [&] {
      ++tree.damaged_pages;
      tree.gaps.push_back(pending.range);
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
    ++tree.pages;
    if (pending.parent_level < 0 && info->level > 0) reserve_below_root(tree, ptype, *info, page_size, file_length);
    if (info->level == 0) {
      if (ptype == kPtypeBbt) parse_bbt_leaf(page, *info, layout, tree.bbt);
      else parse_nbt_leaf(page, *info, layout, tree.nbt);
      continue;
    }
    const auto children = parse_btree_children(page, *info, layout);
    for (std::size_t i = children.size(); i-- > 0;) {
      KeyRange range{std::max(children[i].key, pending.range.first), pending.range.last};
      if (i + 1 < children.size() && children[i + 1].key > 0) range.last = std::min(range.last, children[i + 1].key - 1);
      stack.push_back({children[i].offset, info->level, range});
    }
  }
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

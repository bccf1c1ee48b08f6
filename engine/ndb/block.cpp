// Blocks and data trees (XBLOCK / XXBLOCK).
//
//   XBLOCK, XXBLOCK: btype 1 at 0, cLevel 1 or 2 at 1, cEnt 16-bit at 2,
//   lcbTotal 32-bit at 4, then cEnt block ids (64-bit wide, 32-bit narrow).
//
// Every walk here is bounded: a data tree nests at most three levels below
// its root, and an internal block met twice in one tree is a fault (a cycle
// or a shared branch), reported as InvalidData.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

constexpr int kMaxTreeDepth = 3;

bool is_xblock(std::span<const std::uint8_t> block) {
  return block.size() >= 8 && block[0] == 1 && (block[1] == 1 || block[1] == 2);
}

// The child ids of an XBLOCK or XXBLOCK that fit in the block, in order.
std::vector<Bid> xblock_ids(std::span<const std::uint8_t> block, bool wide) {
  std::vector<Bid> ids;
  if (block.size() < 8) return ids;
  const std::size_t count = load_le<std::uint16_t>(block.data() + 2);
  const std::size_t width = wide ? 8 : 4;
  ids.reserve(std::min(count, (block.size() - 8) / width));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 8 + i * width;
    if (at + width > block.size()) break;
    ids.push_back(wide ? load_le<std::uint64_t>(block.data() + at) : load_le<std::uint32_t>(block.data() + at));
  }
  return ids;
}

EngineError repeated_block(Bid bid) {
  return EngineError::invalid_data("Data tree block BID " + hex_number(bid) + " is referenced twice (block cycle)");
}

EngineError too_deep(Bid bid) {
  return EngineError::invalid_data("Data tree below block BID " + hex_number(bid) + " nests deeper than " +
                                   std::to_string(kMaxTreeDepth) + " levels");
}

// zlib (window_bits 15) or raw DEFLATE (-15) into at most `cap` bytes.
// Returns the output and whether the stream decoded (to its end, or up to
// the cap).
std::pair<std::vector<std::uint8_t>, bool> inflate_capped(std::span<const std::uint8_t> in, std::size_t cap,
                                                          int window_bits) {
  std::vector<std::uint8_t> out(cap);
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return {{}, false};
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  out.resize(produced);
  const bool decoded = status == Z_STREAM_END || (status == Z_BUF_ERROR && z.avail_out == 0 && cap > 0);
  return {std::move(out), decoded};
}

}  // namespace

Result<Inflated> inflate_4k_block(std::span<const std::uint8_t> stored, std::uint16_t inflated_size, Bid bid) {
  const std::size_t n = stored.size();
  const std::size_t m = inflated_size;
  if (n == 0) return Inflated{};
  const bool zlib_header = n >= 2 && stored[0] == 0x78 &&
                           (stored[1] == 0x01 || stored[1] == 0x5E || stored[1] == 0x9C || stored[1] == 0xDA);
  if (!zlib_header && n >= m) return Inflated{};
  // The output never exceeds the block's stated size.
  const std::size_t cap = m != 0 ? m : n;
  if (zlib_header || n < m) {
    auto [out, decoded] = inflate_capped(stored, cap, 15);
    if (decoded && !out.empty() && (n < m || m == 0 || out.size() == m)) return Inflated{false, std::move(out)};
  }
  if (n < m) {
    auto [out, decoded] = inflate_capped(stored, m, -15);
    if (!out.empty()) return Inflated{false, std::move(out)};
    return fail(EngineError::invalid_data("Failed to inflate 4K OST block BID " + hex_number(bid) + " (stored " +
                                          std::to_string(n) + " bytes, expected " + std::to_string(m) +
                                          " inflated bytes)"));
  }
  return Inflated{};
}

Result<std::vector<std::uint8_t>> read_block(PstReader& reader, const BbtEntry& entry) {
  std::uint64_t end;
  if (__builtin_add_overflow(entry.offset, std::uint64_t{entry.stored_size}, &end))
    return fail(EngineError::invalid_data("Block BID " + hex_number(entry.bid) + " offset overflow"));
  if (end > reader.file_length)
    return fail(EngineError::invalid_data("Block BID " + hex_number(entry.bid) + " at offset " +
                                          std::to_string(entry.offset) + " (size " +
                                          std::to_string(entry.stored_size) + ") exceeds stream length " +
                                          std::to_string(reader.file_length)));
  std::vector<std::uint8_t> bytes(entry.stored_size);
  TRY(reader.source->seek_to(entry.offset));
  TRY(reader.source->read_exact(bytes));
  if (reader.four_k_pages) {
    Inflated inflated = TRY(inflate_4k_block(bytes, entry.inflated_size, entry.bid));
    if (!inflated.keep_stored) return std::move(inflated.bytes);
    return bytes;
  }
  if (!bid_is_internal(entry.bid))
    ndb_decode_block(bytes, reader.crypt_method, static_cast<std::uint32_t>(entry.bid));
  return bytes;
}

namespace {

// Hands the data blocks under `bid` to `take(entry, bytes)` in order, until
// it returns false.
template <typename Take>
Result<bool> node_data_into(PstReader& reader, Bid bid, int depth, std::unordered_set<Bid>& seen, Take& take) {
  const std::optional<BbtEntry> entry = reader.index->bbt.find(bid);
  if (!entry) return true;
  std::vector<std::uint8_t> block = TRY(read_block(reader, *entry));
  if (!bid_is_internal(entry->bid) || block.size() < 8 || block[0] != 1) return take(*entry, std::move(block));
  if (block[1] != 1 && block[1] != 2) return take(*entry, std::move(block));
  if (!seen.insert(entry->bid).second) return fail(repeated_block(entry->bid));
  if (depth >= kMaxTreeDepth) return fail(too_deep(entry->bid));
  const auto ids = xblock_ids(block, reader.wide());
  if (block[1] == 2) {
    for (Bid child : ids)
      if (!TRY(node_data_into(reader, child, depth + 1, seen, take))) return false;
    return true;
  }
  for (Bid child : ids) {
    if (child == 0) continue;
    const std::optional<BbtEntry> leaf = reader.index->bbt.find(child);
    if (!leaf) continue;
    std::vector<std::uint8_t> bytes = TRY(read_block(reader, *leaf));
    if (!TRY(take(*leaf, std::move(bytes)))) return false;
  }
  return true;
}

// The blocks under `bid`, at most `limit` of them.
Result<std::vector<std::vector<std::uint8_t>>> node_data(PstReader& reader, Bid bid, std::size_t limit) {
  std::vector<std::vector<std::uint8_t>> out;
  if (limit == 0) return out;
  std::unordered_set<Bid> seen;
  auto take = [&](const BbtEntry&, std::vector<std::uint8_t>&& block) -> Result<bool> {
    out.push_back(std::move(block));
    return out.size() < limit;
  };
  TRY(node_data_into(reader, bid, 0, seen, take));
  return out;
}

Result<void> collect_leaves(PstReader& reader, std::span<const std::uint8_t> block, int depth,
                            std::unordered_set<Bid>& seen, std::vector<BbtEntry>& out) {
  if (depth > kMaxTreeDepth || block.empty() || block[0] != 1 || block.size() < 2) return {};
  const auto ids = xblock_ids(block, reader.wide());
  if (block[1] == 2) {
    for (Bid id : ids) {
      if (id == 0) continue;
      const std::optional<BbtEntry> child = reader.index->bbt.find(id);
      if (!child) continue;
      std::vector<std::uint8_t> child_block = TRY(read_block(reader, *child));
      if (bid_is_internal(id) && is_xblock(child_block)) {
        if (!seen.insert(child->bid).second) return fail(repeated_block(child->bid));
        TRY(collect_leaves(reader, child_block, depth + 1, seen, out));
      } else {
        out.push_back(*child);
      }
    }
  } else if (block[1] == 1) {
    for (Bid id : ids) {
      if (id == 0) continue;
      const std::optional<BbtEntry> leaf = reader.index->bbt.find(id);
      if (!leaf) continue;
      std::uint64_t end;
      if (__builtin_add_overflow(leaf->offset, std::uint64_t{leaf->stored_size}, &end) || end > reader.file_length)
        continue;
      out.push_back(*leaf);
    }
  }
  return {};
}

std::uint64_t tree_size(PstReader& reader, Bid bid, int depth, std::unordered_set<Bid>& seen) {
  if (depth > kMaxTreeDepth || bid == 0) return 0;
  const std::optional<BbtEntry> entry = reader.index->bbt.find(bid);
  if (!entry) return 0;
  std::uint64_t end;
  if (__builtin_add_overflow(entry->offset, std::uint64_t{entry->stored_size}, &end) || end > reader.file_length)
    return 0;
  const std::uint64_t size = std::max(entry->stored_size, entry->inflated_size);
  if (!bid_is_internal(entry->bid) || size < 8) return size;
  if (!seen.insert(entry->bid).second) return 0;
  auto block = read_block(reader, *entry);
  if (!block) return size;
  if (!is_xblock(*block)) return size;
  const std::uint32_t total = load_le<std::uint32_t>(block->data() + 4);
  if (total != 0) return total;
  const auto ids = xblock_ids(*block, reader.wide());
  std::uint64_t sum = 0;
  auto add = [&](std::uint64_t v) { sum = __builtin_add_overflow(sum, v, &sum) ? ~std::uint64_t{0} : sum; };
  for (Bid id : ids) {
    if ((*block)[1] == 1) {
      if (const std::optional<BbtEntry> child = reader.index->bbt.find(id)) add(std::max(child->stored_size, child->inflated_size));
    } else {
      add(tree_size(reader, id, depth + 1, seen));
    }
  }
  return sum != 0 ? sum : std::uint64_t{load_le<std::uint16_t>(block->data() + 2)} * 8192;
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> PstReader::read_node_data(Bid bid) {
  return node_data(*this, bid, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::vector<std::uint8_t>>> PstReader::read_node_data_head(Bid bid) { return node_data(*this, bid, 1); }

Result<void> PstReader::for_each_node_block(Bid bid, const NodeBlockVisitor& visit) {
  std::unordered_set<Bid> seen;
  TRY(node_data_into(*this, bid, 0, seen, visit));
  return {};
}

Result<void> collect_xblock_leaves(PstReader& reader, std::span<const std::uint8_t> block, int depth,
                                   std::vector<BbtEntry>& out) {
  std::unordered_set<Bid> seen;
  return collect_leaves(reader, block, depth, seen, out);
}

Result<std::vector<std::uint8_t>> PstReader::read_node_bytes(Bid bid) {
  const std::optional<BbtEntry> entry = index->bbt.find(bid);
  if (!entry) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> block = TRY(read_block(*this, *entry));
  if (!bid_is_internal(entry->bid) || !is_xblock(block)) return block;
  std::vector<BbtEntry> leaves;
  std::unordered_set<Bid> seen{entry->bid};
  TRY(collect_leaves(*this, block, 0, seen, leaves));
  std::uint64_t total = 0;
  for (const BbtEntry& leaf : leaves) total += std::max(leaf.stored_size, leaf.inflated_size);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const BbtEntry& leaf : leaves) {
    if (leaf.stored_size == 0) continue;
    std::vector<std::uint8_t> bytes = TRY(read_block(*this, leaf));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

Result<std::vector<BbtEntry>> PstReader::data_tree_leaves(Bid bid) {
  std::vector<BbtEntry> leaves;
  const std::optional<BbtEntry> entry = index->bbt.find(bid);
  if (!entry) return leaves;
  if (!bid_is_internal(entry->bid)) {
    leaves.push_back(*entry);
    return leaves;
  }
  std::vector<std::uint8_t> block = TRY(read_block(*this, *entry));
  if (!is_xblock(block)) {
    leaves.push_back(*entry);
    return leaves;
  }
  std::unordered_set<Bid> seen{entry->bid};
  TRY(collect_leaves(*this, block, 0, seen, leaves));
  std::erase_if(leaves, [](const BbtEntry& leaf) { return leaf.stored_size == 0; });
  return leaves;
}

std::uint64_t PstReader::data_tree_size(Bid bid, int depth) {
  std::unordered_set<Bid> seen;
  return tree_size(*this, bid, depth, seen);
}

std::uint64_t PstReader::node_total_size(Nid nid, std::uint64_t declared_size, AttachmentHint hint,
                                         bool count_attachments) {
  const std::optional<NbtEntry> node = index->nbt.find(nid);
  std::uint64_t result = declared_size;
  if (node) {
    std::uint64_t h = declared_size;
    if (node->data_bid != 0) h = std::max(h, data_tree_size(node->data_bid, 0));
    result = h;
    if (hint != AttachmentHint::No && count_attachments && declared_size <= 0x3FFFFFF && node->subnode_bid != 0) {
      auto subnodes = read_subnode_entries(node->subnode_bid);
      if (subnodes) {
        std::uint64_t m = 0;
        auto add = [&](std::uint64_t v) { m = __builtin_add_overflow(m, v, &m) ? ~std::uint64_t{0} : m; };
        for (const SubnodeEntry& sub : *subnodes) {
          if (nid_type(sub.nid) != kNidTypeAttachment) continue;
          add(data_tree_size(sub.data_bid, 0));
          if (sub.subnode_bid == 0) continue;
          auto nested = read_subnode_entries(sub.subnode_bid);
          if (!nested) continue;
          for (const SubnodeEntry& inner : *nested) add(data_tree_size(inner.data_bid, 0));
        }
        result = std::max(h, m);
      }
    }
  }
  return result < 4097 ? 4096 : result;
}

}  // namespace qx

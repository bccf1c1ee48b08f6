// Subnode trees: SLBLOCK leaves below optional SIBLOCK levels.
//
//   SLBLOCK: btype (2, or 0) at 0, cLevel 0 at 1, cEnt 16-bit at 2; header of
//            8 bytes (wide) or 4 (narrow); SLENTRY nid, bidData, bidSub of
//            64 bits each (24 bytes) or 32 bits (12 bytes).
//   SIBLOCK: cLevel not 0; SIENTRY nid and child block id, 64 bits each
//            (16 bytes) or 32 bits (8 bytes).
//
// A subnode tree nests at most three levels, and an SIBLOCK met twice is a
// fault (a cycle), reported as InvalidData.
#include <unordered_set>

#include "engine/common/binary_reader.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

constexpr int kMaxSubnodeDepth = 3;

Result<void> subnodes_into(PstReader& reader, Bid bid, int depth, std::unordered_set<Bid>& seen,
                           std::vector<SubnodeEntry>& out) {
  if (bid == 0) return {};
  const std::optional<BbtEntry> entry = reader.index->bbt.find(bid);
  if (!entry) return {};
  std::vector<std::uint8_t> block = TRY(read_block(reader, *entry));
  if (block.size() < 4) return {};
  if (block[1] == 0) {
    auto entries = parse_subnode_block(block, reader.wide());
    out.insert(out.end(), entries.begin(), entries.end());
    return {};
  }
  if (!seen.insert(entry->bid).second)
    return fail(EngineError::invalid_data("Subnode block BID " + hex_number(entry->bid) +
                                          " is referenced twice (block cycle)"));
  if (depth >= kMaxSubnodeDepth)
    return fail(EngineError::invalid_data("Subnode tree below block BID " + hex_number(entry->bid) +
                                          " nests deeper than " + std::to_string(kMaxSubnodeDepth) + " levels"));
  const bool wide = reader.wide();
  const std::size_t header = wide ? 8 : 4;
  const std::size_t width = wide ? 16 : 8;
  const std::size_t count = load_le<std::uint16_t>(block.data() + 2);
  std::vector<Bid> children;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header + i * width;
    if (at + width > block.size()) break;
    const Bid child = wide ? load_le<std::uint64_t>(block.data() + at + 8) : load_le<std::uint32_t>(block.data() + at + 4);
    if (child != 0) children.push_back(child);
  }
  for (Bid child : children) TRY(subnodes_into(reader, child, depth + 1, seen, out));
  return {};
}

}  // namespace

std::vector<SubnodeEntry> parse_subnode_block(std::span<const std::uint8_t> block, bool wide) {
  std::vector<SubnodeEntry> out;
  const std::size_t header = wide ? 8 : 4;
  if (block.size() < header || (block[0] & ~0x02) != 0) return out;
  const std::size_t width = wide ? 24 : 12;
  const std::size_t count = load_le<std::uint16_t>(block.data() + 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = header + i * width;
    if (at + width > block.size()) break;
    const std::uint8_t* e = block.data() + at;
    SubnodeEntry entry;
    if (wide) {
      entry.nid = load_le<std::uint32_t>(e);
      entry.data_bid = load_le<std::uint64_t>(e + 8);
      entry.subnode_bid = load_le<std::uint64_t>(e + 16);
    } else {
      entry.nid = load_le<std::uint32_t>(e);
      entry.data_bid = load_le<std::uint32_t>(e + 4);
      entry.subnode_bid = load_le<std::uint32_t>(e + 8);
    }
    out.push_back(entry);
  }
  return out;
}

Result<std::vector<SubnodeEntry>> PstReader::read_subnode_entries(Bid bid) {
  std::vector<SubnodeEntry> out;
  std::unordered_set<Bid> seen;
  TRY(subnodes_into(*this, bid, 0, seen, out));
  return out;
}

}  // namespace qx

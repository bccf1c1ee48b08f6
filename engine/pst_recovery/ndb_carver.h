// Finding the node database of a PST or OST in its raw bytes: the header
// when it is sound, the layout and encoding from the pages when it is not,
// a tolerant walk of the live B-trees, and the carving pass that finds
// every B-tree page (and, deep, every data block) by its trailer.
//
//   page trailer (end of every page)    ANSI (12)       Unicode (16)   4 KB (24)
//     ptype, ptypeRepeat                 0, 1            0, 1           0, 1
//     wSig                               2               2              2
//     bid                                4 (32-bit)      8              8
//     dwCRC                              8               4              4
//   CRC over the page bytes before the trailer; wSig = ComputeSig(ib, bid).
//
//   block trailer (end of the block's   ANSI (12)       Unicode (16)   4 KB (24)
//   aligned size)
//     cb, wSig                           0, 2            0, 2           0, 2
//     bid                                4 (32-bit)      8              8
//     dwCRC                              8               4              4
//     inflated size                      -               -              18
//   blocks are aligned to 64 bytes (512 in 4 KB files); the CRC covers the
//   cb stored bytes.
//
// Every check here is on bytes in memory: nothing is trusted because a
// header or a parent page says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/header.h"
#include "engine/ndb/source.h"

namespace qx {

struct NdbLayout {
  bool unicode = true;
  bool four_k = false;

  std::size_t page_size() const { return four_k ? 4096 : 512; }
  std::size_t page_trailer_offset() const { return four_k ? 4072 : unicode ? 496 : 500; }
  std::size_t block_trailer_size() const { return four_k ? 24 : unicode ? 16 : 12; }
  std::size_t block_alignment() const { return four_k ? 512 : 64; }
  // Largest block, trailer included.
  std::size_t max_block_size() const { return four_k ? 65536 : 8192; }
  std::size_t max_block_data() const { return max_block_size() - block_trailer_size(); }
  std::size_t aligned_block_size(std::size_t data_size) const {
    const std::size_t a = block_alignment();
    return (data_size + block_trailer_size() + a - 1) / a * a;
  }
  BtreeLayout btree() const { return BtreeLayout{unicode, four_k}; }
  friend bool operator==(const NdbLayout&, const NdbLayout&) = default;
};

std::uint16_t ndb_signature(std::uint64_t offset, std::uint64_t bid);
// The trailer checksum (CRC-32, seed 0, no final inversion), computed fast.
std::uint32_t ndb_crc_fast(std::span<const std::uint8_t> data);

// What the header says, and how far it can be believed.
struct HeaderFacts {
  bool magic_ok = false;
  bool crc_ok = false;    // dwCRCPartial (and dwCRCFull in Unicode files) match
  bool version_ok = false;
  NdbLayout layout;
  std::uint8_t crypt_method = 0;
  bool crypt_known = false;  // 0, 1 or 2
  BlockRef nbt_root;
  BlockRef bbt_root;
  std::uint16_t version = 0;
  std::uint16_t client_magic = 0;
  bool usable() const { return magic_ok && version_ok && crypt_known; }
};
HeaderFacts read_header_facts(std::span<const std::uint8_t> head);

// One B-tree page whose trailer checked.
struct CheckedPage {
  std::uint64_t bid = 0;
  std::uint8_t ptype = 0;
  std::uint8_t level = 0;
  std::uint16_t entry_count = 0;
  std::uint16_t entry_size = 0;
  bool signature_ok = false;  // the page lies where it was written
};

// The trailer of a B-tree page (types 0x80, 0x81) checked: repeated type,
// CRC, plausible entry count, size and level. `page` holds page_size bytes.
std::optional<CheckedPage> check_btree_page(std::span<const std::uint8_t> page, std::uint64_t offset,
                                            NdbLayout layout);

// The entries of a checked page.
void parse_bbt_leaf(std::span<const std::uint8_t> page, const CheckedPage& info, NdbLayout layout,
                    std::vector<BbtEntry>& out);
void parse_nbt_leaf(std::span<const std::uint8_t> page, const CheckedPage& info, NdbLayout layout,
                    std::vector<NbtEntry>& out);
struct BtreeChild {
  std::uint64_t key = 0;
  std::uint64_t bid = 0;
  std::uint64_t offset = 0;
};
std::vector<BtreeChild> parse_btree_children(std::span<const std::uint8_t> page, const CheckedPage& info,
                                             NdbLayout layout);

struct BlockTrailer {
  std::uint64_t bid = 0;
  std::uint32_t crc = 0;
  std::uint16_t size = 0;
  std::uint16_t signature = 0;
  std::uint16_t inflated_size = 0;
};
// The trailer in the last block_trailer_size bytes of `tail`.
BlockTrailer read_block_trailer(std::span<const std::uint8_t> tail, NdbLayout layout);

enum class BlockCheck : std::uint8_t { Good, BadCrc, Mismatch };
// Checks the block of `expected_size` stored bytes at `offset` whose bytes
// (data, padding and trailer: aligned_block_size) are `block`.
BlockCheck check_block(std::span<const std::uint8_t> block, std::uint64_t offset, Bid expected_bid,
                       std::uint16_t expected_size, NdbLayout layout);

// The live B-tree below a root, read page by page: what validated, and the
// key ranges of the pages that did not (the gaps carved pages may fill).
struct KeyRange {
  std::uint64_t first = 0;
  std::uint64_t last = ~std::uint64_t{0};  // inclusive
};
struct LiveTree {
  std::vector<BbtEntry> bbt;
  std::vector<NbtEntry> nbt;
  std::vector<KeyRange> gaps;
  std::uint64_t pages = 0;
  std::uint64_t damaged_pages = 0;
  bool complete() const { return gaps.empty(); }
};
// Page reads go through `read_page(offset, bytes)`, which answers false when
// the page cannot be read; it is called from several threads at once. A
// page met twice, or one whose level is not below its parent's, counts as
// damaged. The entries and gaps come in the order of a walk depth-first,
// left to right.
using PageReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> page)>;
// With `sink` set, the tree's entries are handed to it a part at a time
// (from one thread at a time) in place of being kept in `LiveTree::bbt` or
// `nbt`; `discard` is called when the walk starts over (a page met twice),
// so that what was handed on is void.
struct LiveEntrySink {
  std::function<void(std::span<const BbtEntry> entries)> blocks;
  std::function<void(std::span<const NbtEntry> entries)> nodes;
  std::function<void()> discard;
};
LiveTree walk_live_tree(const PageReader& read_page, std::uint64_t root_offset, std::uint8_t ptype,
                        NdbLayout layout, std::uint64_t file_length, const LiveEntrySink* sink = nullptr);

// Layout found from the pages themselves (no header): the layout with the
// most checking B-tree pages in the probed range, else the one with the most
// checking block trailers; none when nothing checks.
std::optional<NdbLayout> detect_layout(std::span<const std::uint8_t> bytes, std::uint64_t base_offset);

// Encoding found from data blocks: the method under which the most blocks
// decode to a heap-on-node signature; none when no block does.
std::optional<std::uint8_t> detect_crypt_method(const std::vector<std::vector<std::uint8_t>>& blocks,
                                                const std::vector<Bid>& bids);

}  // namespace qx

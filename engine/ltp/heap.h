// Heap-on-node (HN): the allocator inside a node's data, one heap block per
// data block.
//
//   HNHDR (block 0)   ibHnpm 16 | bSig 0xEC | bClientSig | hidUserRoot 32 |
//                     rgbFillLevel 32
//   later blocks      ibHnpm 16 first (HNPAGEHDR / HNBITMAPHDR)
//   page map          cAlloc 16 | cFree 16 | rgibAlloc[cAlloc + 1] 16 each
//   HID               hidType 5 bits | hidIndex 11 bits (from 1) |
//                     hidBlockIndex 16 bits
//
// BTH on a heap: BTHHEADER (bType, cbKey, cbEnt, bIdxLevels, hidRoot) at a
// HID; index records are a key and a 4-byte HID, leaf records a key and
// cbEnt data bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"

namespace qx {

inline constexpr std::uint8_t kHnSignature = 0xEC;
inline constexpr std::uint8_t kHnClientPropertyContext = 0xBC;
inline constexpr std::uint8_t kHnClientTableContext = 0x7C;
inline constexpr std::uint8_t kHnClientBth = 0xB5;

struct HeapOnNode {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::vector<std::uint16_t>> offsets;  // allocation starts per block (at most cAlloc)
  std::vector<std::uint16_t> page_maps;             // ibHnpm per block (0 when shorter than 2 bytes)
  std::uint32_t user_root = 0;
  std::uint16_t first_page_map = 0;
  std::uint8_t signature = kHnSignature;
  std::uint8_t client_signature = 0;

  // The bytes of one allocation, viewed in place; none for a HID that names
  // nothing (0, a block or allocation number out of range, an empty or
  // inverted allocation, one that passes its block's end).
  std::optional<std::span<const std::uint8_t>> view(std::uint32_t hid) const;
};

// Parses a node's data blocks as a heap. Fails (InvalidData) only when block
// 0 is missing or shorter than 12 bytes, or its signature is not 0xEC.
Result<HeapOnNode> read_hn_block(std::vector<std::vector<std::uint8_t>> blocks);
// One byte string as a heap of one block; none means no blocks.
Result<HeapOnNode> read_hn_block(std::optional<std::span<const std::uint8_t>> bytes);

// The page map of one heap block as read_hn_block reads it: where it starts
// (0 for a block shorter than 2 bytes) and the allocation starts (none when
// the map does not fit the block).
struct HeapPageMap {
  std::uint16_t at = 0;
  std::vector<std::uint16_t> starts;
};
HeapPageMap read_heap_page_map(std::span<const std::uint8_t> block);

// Allocation `index` (from 1) of one block, bounded as HeapOnNode::view
// bounds it.
std::optional<std::span<const std::uint8_t>> heap_allocation(std::span<const std::uint8_t> block,
                                                             std::uint16_t page_map,
                                                             std::span<const std::uint16_t> starts, std::size_t index);

// An owned copy of one allocation; never fails.
std::optional<std::vector<std::uint8_t>> resolve_hid(const HeapOnNode& heap, std::uint32_t hid);

// The leaf allocations of a BTH whose header is `header`, in the order of
// their index records. Index records are `index_record_size` bytes with the
// HID in their last 4 bytes. Unresolvable HIDs are dropped, and a HID met a
// second time is not followed again, so a looping index ends.
std::vector<std::vector<std::uint8_t>> collect_bth_leaves(const HeapOnNode& heap, std::span<const std::uint8_t> header,
                                                          std::size_t index_record_size, std::size_t leaf_record_size);
// The same over any heap: `view` gives the bytes of a HID, valid until its
// next call.
using HeapView = std::function<std::optional<std::span<const std::uint8_t>>(std::uint32_t hid)>;
std::vector<std::vector<std::uint8_t>> collect_bth_leaves(const HeapView& view, std::span<const std::uint8_t> header,
                                                          std::size_t index_record_size, std::size_t leaf_record_size);

// Finishes one heap block for a writer. `data` holds the block's reserved
// header (`reserved_header` bytes: 2, or 12 for block 0) followed by the
// allocations, which start at `allocation_starts`; the page map is appended
// after the data. Every offset must fit 16 bits (blocks of at most 8176
// bytes).
std::vector<std::uint8_t> encode_hn_block(std::vector<std::uint8_t> data, std::span<const std::uint16_t> allocation_starts,
                                          std::size_t reserved_header, std::size_t block_index,
                                          std::uint8_t client_signature, std::uint32_t user_root);

}  // namespace qx

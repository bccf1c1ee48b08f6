// Write side of the heap-on-node: the builder that lays out allocations in
// heap blocks, and the BTH builder on top of it.
//
// Heap block layout (little-endian):
//
//   block 0      | ibHnpm u16 | bSig 0xEC | bClientSig | hidUserRoot u32 | rgbFillLevel u32 |
//   block 8k     | ibHnpm u16 | 64 fill-level bytes (zero) |
//   other blocks | ibHnpm u16 |
//   then the allocations, exactly as long as their values, then the page
//   map at an even ibHnpm: cAlloc u16 | cFree u16 = 0 | cAlloc + 1 offsets
//   u16. Readers take an allocation's length from the next offset, so an odd
//   end of data gets a 1-byte filler allocation instead of a padding byte
//   that would lengthen the last value.
//
// A HID is block index << 16 | (1-based allocation index) << 5. No
// allocation is larger than kMaxHeapAllocation: callers keep bigger values
// in subnodes, and the builder refuses them rather than writing a heap that
// readers reject.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/error.h"

namespace qx {

using HeapBytes = std::vector<std::uint8_t>;

// The largest allocation a heap may hold, and so the largest value that may
// live in a heap instead of a subnode.
inline constexpr std::size_t kMaxHeapAllocation = 3580;
// The largest data block of a Unicode file (8192 minus the 16-byte trailer).
inline constexpr std::size_t kMaxBlockData = 8176;
// A heap block holds at most this many allocations.
inline constexpr std::size_t kMaxHeapBlockAllocations = 2040;

inline constexpr std::uint8_t kHeapSignature = 0xEC;
inline constexpr std::uint8_t kClientPropertyContext = 0xBC;
inline constexpr std::uint8_t kClientTableContext = 0x7C;
inline constexpr std::uint8_t kBthType = 0xB5;

inline constexpr std::uint32_t make_hid(std::uint32_t block, std::uint32_t index) { return block << 16 | index << 5; }

// Size of the header that starts heap block `index`.
inline constexpr std::size_t heap_block_header_size(std::size_t index) {
  return index == 0 ? 12 : (index % 8 == 0 ? 66 : 2);
}

// Whether an allocation of `length` bytes still fits a block that holds
// `count` allocations in `used` bytes (header and allocations), leaving room
// for a filler allocation and the page map.
inline constexpr bool heap_block_fits(std::size_t used, std::size_t count, std::size_t length) {
  if (count == 0) return true;
  if (count + 2 > kMaxHeapBlockAllocations) return false;
  return used + length + 1 + 4 + 2 * (count + 3) <= kMaxBlockData;
}

// Finishes one heap block: writes ibHnpm (and the HNHDR on block 0, whose
// reserved 12 bytes must be present), then appends the page map. `data`
// holds the header bytes followed by the allocations; `offsets` the start of
// each allocation.
HeapBytes serialize_heap_block(std::size_t block_index, HeapBytes data, std::span<const std::uint16_t> offsets,
                               std::uint8_t client_signature, std::uint32_t user_root);

class HeapBuilder {
 public:
  explicit HeapBuilder(std::uint8_t client_signature);

  // Appends an allocation and returns its HID. Opens a new block when the
  // current one is full. Fails only for an allocation above
  // kMaxHeapAllocation.
  Result<std::uint32_t> alloc(std::span<const std::uint8_t> bytes);
  // Overwrites the bytes of an earlier allocation of the same length (used
  // to fill in headers whose content is known only later).
  void patch(std::uint32_t hid, std::span<const std::uint8_t> bytes);

  void set_user_root(std::uint32_t hid) { user_root_ = hid; }
  std::size_t block_count() const { return blocks_.size(); }

  // Every block, serialised in order.
  std::vector<HeapBytes> into_blocks() &&;

 private:
  struct Block {
    HeapBytes data;
    std::vector<std::uint16_t> offsets;
  };
  std::uint8_t client_signature_;
  std::uint32_t user_root_ = 0;
  std::vector<Block> blocks_;
};

// Builds a BTH over `records` (each key_size + data_size bytes, sorted by
// key ascending) in the heap and returns the HID of its 8-byte header.
// Leaves and index nodes are allocations of at most `max_allocation` bytes;
// as many index levels are added as the records need. No records gives
// hidRoot 0. `Heap` is HeapBuilder or the streaming heap.
template <typename Heap>
Result<std::uint32_t> build_bth(Heap& heap, std::uint8_t key_size, std::uint8_t data_size,
                                std::span<const std::uint8_t> records, std::size_t max_allocation = kMaxHeapAllocation) {
  const std::size_t leaf_size = std::size_t{key_size} + data_size;
  const std::size_t index_size = std::size_t{key_size} + 4;
  const std::size_t count = records.size() / leaf_size;
  std::uint8_t levels = 0;
  std::uint32_t root = 0;
  auto push_entry = [&](std::vector<std::uint8_t>& level, std::span<const std::uint8_t> node, std::uint32_t hid) {
    level.insert(level.end(), node.begin(), node.begin() + key_size);
    for (int i = 0; i < 4; ++i) level.push_back(static_cast<std::uint8_t>(hid >> (8 * i)));
  };
  if (count > 0) {
    const std::size_t per_leaf = max_allocation / leaf_size > 0 ? max_allocation / leaf_size : 1;
    std::vector<std::uint8_t> entries;
    for (std::size_t first = 0; first < count; first += per_leaf) {
      const std::size_t n = per_leaf < count - first ? per_leaf : count - first;
      const auto leaf = records.subspan(first * leaf_size, n * leaf_size);
      auto hid = heap.alloc(leaf);
      if (!hid) return hid;
      push_entry(entries, leaf, *hid);
    }
    const std::size_t per_node = max_allocation / index_size > 1 ? max_allocation / index_size : 2;
    while (entries.size() / index_size > 1) {
      ++levels;
      std::vector<std::uint8_t> next;
      const std::size_t n_entries = entries.size() / index_size;
      for (std::size_t first = 0; first < n_entries; first += per_node) {
        const std::size_t n = per_node < n_entries - first ? per_node : n_entries - first;
        const auto node = std::span<const std::uint8_t>(entries).subspan(first * index_size, n * index_size);
        auto hid = heap.alloc(node);
        if (!hid) return hid;
        push_entry(next, node, *hid);
      }
      entries = std::move(next);
    }
    const std::uint8_t* r = entries.data() + key_size;
    root = static_cast<std::uint32_t>(r[0]) | static_cast<std::uint32_t>(r[1]) << 8 |
           static_cast<std::uint32_t>(r[2]) << 16 | static_cast<std::uint32_t>(r[3]) << 24;
  }
  const std::uint8_t header[8] = {kBthType, key_size, data_size, levels, static_cast<std::uint8_t>(root),
                                  static_cast<std::uint8_t>(root >> 8), static_cast<std::uint8_t>(root >> 16),
                                  static_cast<std::uint8_t>(root >> 24)};
  return heap.alloc(header);
}

}  // namespace qx

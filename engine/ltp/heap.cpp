/*
 * Parses a node's data blocks as a heap, finds allocations by HID, gathers the leaves of a BTH
 * stored there, and finishes blocks for writing. read_hn_block copies the page maps into vectors
 * parallel to the blocks, and view uses them to turn a HID into a span over the stored bytes. Both
 * collect_bth_leaves overloads run the same walk, which needs just a function from HID to bytes. A
 * page map that does not fit its block does not fail the parse; HIDs into that block then resolve
 * to nothing.
 */
#include "engine/ltp/heap.h"

#include <cstdio>
#include <deque>
#include <unordered_set>

#include "engine/common/binary_reader.h"

namespace qx {

namespace {

std::string hex2(std::uint8_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02X", value);
  return buffer;
}

}  // namespace

// Starts {12, 20} with the page map at 30 give bytes 12 to 20 for i = 1 and 20 to 30 for i = 2:
// the last allocation ends where the page map begins.
std::optional<std::span<const std::uint8_t>> heap_allocation(std::span<const std::uint8_t> block,
                                                             std::uint16_t page_map,
                                                             std::span<const std::uint16_t> starts, std::size_t i) {
  if (i == 0 || i > starts.size()) return std::nullopt;
  const std::size_t start = starts[i - 1];
  const std::size_t end = i < starts.size() ? starts[i] : page_map;
  if (start >= end || end > block.size()) return std::nullopt;
  return block.subspan(start, end - start);
}

std::optional<std::span<const std::uint8_t>> HeapOnNode::view(std::uint32_t hid) const {
  if (hid == 0) return std::nullopt;
  const std::size_t b = hid >> 16;
  if (b >= blocks.size()) return std::nullopt;
  // HID 0x00010040 names block 1, allocation 2; the low five bits are ignored. The span points
  // into blocks and is valid as long as that storage is.
  return heap_allocation(blocks[b], page_maps[b], offsets[b], (hid >> 5) & 0x7FF);
}

HeapPageMap read_heap_page_map(std::span<const std::uint8_t> block) {
  HeapPageMap map;
  if (block.size() < 2) return map;
  const std::size_t page_map = load_le<std::uint16_t>(block.data());
  map.at = static_cast<std::uint16_t>(page_map);
  if (page_map == 0 || page_map + 4 > block.size()) return map;
  const std::size_t count = load_le<std::uint16_t>(block.data() + page_map);
  map.starts.reserve(count);
  // The count comes from the block and may promise more starts than its bytes hold, so the loop
  // also stops at the block's end. The closing offset after the last start is not read, as
  // page_map bounds the last allocation.
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = page_map + 4 + 2 * k;
    if (at + 2 > block.size()) break;
    map.starts.push_back(load_le<std::uint16_t>(block.data() + at));
  }
  return map;
}

Result<HeapOnNode> read_hn_block(std::vector<std::vector<std::uint8_t>> blocks) {
  if (blocks.empty() || blocks[0].size() < 12)
    return fail(EngineError::invalid_data("Invalid HN block: smaller than 12-byte HNHDR"));
  HeapOnNode heap;
  const std::uint8_t* p = blocks[0].data();
  heap.first_page_map = load_le<std::uint16_t>(p);
  heap.signature = p[2];
  if (heap.signature != kHnSignature)
    return fail(EngineError::invalid_data("Invalid HN signature 0x" + hex2(heap.signature) + ", expected 0x" +
                                          hex2(kHnSignature)));
  heap.client_signature = p[3];
  heap.user_root = load_le<std::uint32_t>(p + 4);
  heap.offsets.resize(blocks.size());
  heap.page_maps.resize(blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    HeapPageMap map = read_heap_page_map(blocks[b]);
    heap.page_maps[b] = map.at;
    heap.offsets[b] = std::move(map.starts);
  }
  // Moved last, because p and the page map reads above use blocks until here.
  heap.blocks = std::move(blocks);
  return heap;
}

Result<HeapOnNode> read_hn_block(std::optional<std::span<const std::uint8_t>> bytes) {
  std::vector<std::vector<std::uint8_t>> blocks;
  // No bytes gives an empty vector, which the other overload rejects.
  if (bytes) blocks.emplace_back(bytes->begin(), bytes->end());
  return read_hn_block(std::move(blocks));
}

std::optional<std::vector<std::uint8_t>> resolve_hid(const HeapOnNode& heap, std::uint32_t hid) {
  auto bytes = heap.view(hid);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::vector<std::vector<std::uint8_t>> collect_bth_leaves(const HeapOnNode& heap, std::span<const std::uint8_t> header,
                                                          std::size_t index_record_size, std::size_t leaf_record_size) {
  return collect_bth_leaves([&heap](std::uint32_t hid) { return heap.view(hid); }, header, index_record_size,
                            leaf_record_size);
}

std::vector<std::vector<std::uint8_t>> collect_bth_leaves(const HeapView& view, std::span<const std::uint8_t> header,
                                                          std::size_t index_record_size, std::size_t leaf_record_size) {
  std::vector<std::vector<std::uint8_t>> leaves;
  if (header.size() < 8) return leaves;
  const std::uint8_t levels = header[3];
  const std::uint32_t root = load_le<std::uint32_t>(header.data() + 4);
  if (levels > 0) {
    std::deque<std::pair<std::uint32_t, int>> queue{{root, levels}};
    std::unordered_set<std::uint32_t> taken;
    // First in, first out keeps the leaves in index order. With levels 1 and 6-byte index records,
    // a 12-byte root queues two children at level 0, and those are copied out as leaves.
    while (!queue.empty()) {
      auto [hid, level] = queue.front();
      queue.pop_front();
      if (!taken.insert(hid).second) continue;  // already followed: a loop
      auto bytes = view(hid);
      if (!bytes) continue;
      if (level == 0) {
        leaves.emplace_back(bytes->begin(), bytes->end());
        continue;
      }
      // The child HID is read from the record's last 4 bytes. A size of 0 would also keep the loop
      // below from advancing.
      if (index_record_size < 4) continue;
      for (std::size_t at = 0; at + index_record_size <= bytes->size(); at += index_record_size) {
        const std::uint32_t child = load_le<std::uint32_t>(bytes->data() + at + index_record_size - 4);
        // The children are queued before the next view call, which may invalidate bytes.
        if (child != 0) queue.emplace_back(child, level - 1);
      }
    }
  } else if (root != 0) {
    if (auto bytes = view(root)) leaves.emplace_back(bytes->begin(), bytes->end());
  } else if (header.size() > 8) {
    // With neither index levels nor a root, the bytes after the 8-byte header are taken as the
    // leaf.
    leaves.emplace_back(header.begin() + 8, header.end());
  }
  (void)leaf_record_size;
  return leaves;
}

// The page map goes right behind the data, so the data length is both ibHnpm and the closing
// offset. With 30 bytes of data and starts {12, 20}, the block grows to 40 bytes and the offsets
// are 12, 20 and 30.
std::vector<std::uint8_t> encode_hn_block(std::vector<std::uint8_t> data, std::span<const std::uint16_t> allocation_starts,
                                          std::size_t reserved_header, std::size_t block_index,
                                          std::uint8_t client_signature, std::uint32_t user_root) {
  const auto length = static_cast<std::uint16_t>(data.size());
  if (data.size() >= 2) store_le<std::uint16_t>(data.data(), length);
  if (block_index == 0 && reserved_header > 11 && data.size() >= 12) {
    data[2] = kHnSignature;
    data[3] = client_signature;
    store_le<std::uint32_t>(data.data() + 4, user_root);
    store_le<std::uint32_t>(data.data() + 8, 0);
  }
  const std::size_t map_at = data.size();
  data.resize(map_at + 4 + 2 * (allocation_starts.size() + 1));
  std::uint8_t* map = data.data() + map_at;
  store_le<std::uint16_t>(map, static_cast<std::uint16_t>(allocation_starts.size()));
  store_le<std::uint16_t>(map + 2, 0);
  for (std::size_t i = 0; i < allocation_starts.size(); ++i) store_le<std::uint16_t>(map + 4 + 2 * i, allocation_starts[i]);
  store_le<std::uint16_t>(map + 4 + 2 * allocation_starts.size(), length);
  return data;
}

}  // namespace qx

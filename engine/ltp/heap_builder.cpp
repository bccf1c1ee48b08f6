/*
 * Collects allocations into heap blocks and turns them into finished blocks. alloc appends to the
 * last block and returns a HID, patch rewrites the bytes behind such a HID, and into_blocks adds
 * the headers and page maps. The user root is written in that last step, so it must be set before;
 * afterwards the builder holds no block and alloc must not be called.
 */
#include "engine/ltp/heap_builder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/ltp/heap.h"

namespace qx {

HeapBytes serialize_heap_block(std::size_t block_index, HeapBytes data, std::span<const std::uint16_t> given_offsets,
                               std::uint8_t client_signature, std::uint32_t user_root) {
  std::vector<std::uint16_t> offsets(given_offsets.begin(), given_offsets.end());
  // Data of 33 bytes with starts {12, 20} gains start 33 and a zero byte, so allocation 2 still
  // ends at 33.
  if (data.size() & 1) {
    // Readers take an allocation's end from the next offset: a filler keeps
    // the last value at its length and the page map at an even offset.
    offsets.push_back(static_cast<std::uint16_t>(data.size()));
    data.push_back(0);
  }
  return encode_hn_block(std::move(data), offsets, heap_block_header_size(block_index), block_index, client_signature,
                         user_root);
}

HeapBuilder::HeapBuilder(std::uint8_t client_signature) : client_signature_(client_signature) {
  blocks_.push_back(Block{HeapBytes(heap_block_header_size(0), 0), {}});
}

Result<std::uint32_t> HeapBuilder::alloc(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxHeapAllocation) {
    return fail(EngineError::invalid_operation("heap allocation of " + std::to_string(bytes.size()) +
                                               " bytes exceeds the 3580-byte limit"));
  }
  Block* block = &blocks_.back();
  // Earlier blocks are not tried again. After two 3,580-byte allocations block 0 has used 7,172
  // bytes: 989 more still fit, while 990 open block 1 and get HID 0x00010020.
  if (!heap_block_fits(block->data.size(), block->offsets.size(), bytes.size())) {
    const std::size_t index = blocks_.size();
    blocks_.push_back(Block{HeapBytes(heap_block_header_size(index), 0), {}});
    block = &blocks_.back();
  }
  block->offsets.push_back(static_cast<std::uint16_t>(block->data.size()));
  block->data.insert(block->data.end(), bytes.begin(), bytes.end());
  return make_hid(static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block->offsets.size()));
}

// A HID that names no allocation is ignored silently. The bound tested is the end of the block's
// data, so the caller must keep to the allocation's own length.
void HeapBuilder::patch(std::uint32_t hid, std::span<const std::uint8_t> bytes) {
  const std::size_t block = hid >> 16;
  const std::size_t index = (hid >> 5) & 0x7FF;
  if (block >= blocks_.size() || index == 0 || index > blocks_[block].offsets.size()) return;
  Block& b = blocks_[block];
  const std::size_t start = b.offsets[index - 1];
  if (start + bytes.size() > b.data.size()) return;
  std::memcpy(b.data.data() + start, bytes.data(), bytes.size());
}

std::vector<HeapBytes> HeapBuilder::into_blocks() && {
  std::vector<HeapBytes> out;
  out.reserve(blocks_.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    out.push_back(serialize_heap_block(i, std::move(blocks_[i].data), blocks_[i].offsets, client_signature_, user_root_));
  }
  blocks_.clear();
  return out;
}

}  // namespace qx

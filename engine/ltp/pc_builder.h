// Property context writer: the byte image of one property context node.
//
// A property context is a heap (client signature 0xBC) whose user root is a
// BTH header (bType 0xB5, cbKey 2, cbEnt 6) over 8-byte records:
//
//   | wPropId u16 | wPropType u16 | dwValueHnid u32 |
//
// dwValueHnid holds a 4-byte value itself, the HID of a heap allocation
// (8-byte values and variable values up to the subnode limit) or the Nid of
// a subnode (larger values). Records are sorted by property id; more than
// fit one allocation get index levels. Every heap block is kept: a context
// that outgrows one block is written as a data tree of all its blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/ltp/heap_builder.h"
#include "engine/common/attachment_data.h"

namespace qx {

// A value read a slice at a time, each time it is written (attachment data),
// so that it is never held whole: its size, and one pass over its bytes in
// order handing each slice to the sink.
struct StreamedValue {
  using Sink = std::function<Result<void>(std::span<const std::uint8_t>)>;
  std::uint64_t size = 0;
  std::function<Result<void>(const Sink&)> read;
};

// One subnode of a node image: its data (heap blocks written one per data
// block, or a payload cut into blocks of `chunk` bytes) and its own
// subnodes.
struct SubnodeImage {
  std::uint32_t nid = 0;
  std::vector<HeapBytes> blocks;
  std::vector<std::uint8_t> owned;         // payload storage when not a view
  std::span<const std::uint8_t> payload;   // what is written when `blocks` is empty
  const StreamedValue* stream = nullptr;   // written instead of `payload` when set
  std::size_t chunk = kMaxBlockData;       // bytes per data block of the payload
  std::vector<SubnodeImage> children;
};

// Subnode Nids of large property values: counter << 5 | 0x1F (the LTP node
// type, which readers require of value subnodes), the counter starting at
// 0x410 in every property context.
inline constexpr std::uint32_t kFirstValueSubnodeIndex = 0x410;
inline constexpr std::uint32_t kValueSubnodeType = 0x1F;
inline constexpr std::uint64_t kNoSubnodeLimit = ~std::uint64_t{0};

struct PropertyContextImage {
  std::vector<HeapBytes> heap_blocks;
  std::vector<SubnodeImage> subnodes;
};

// Builds the context from `entries` (any order; equal ids keep their order
// and are all written). Empty values and types without an MS-PST layout
// are skipped. Variable values longer than `subnode_limit`, or longer than
// a heap allocation may be, become subnodes. A value longer than 4 GiB is
// refused.
Result<PropertyContextImage> build_property_context(std::span<const PropEntry> entries,
                                                    std::uint64_t subnode_limit = kNoSubnodeLimit);

// The same over a bag, and over entries gathered from several places. The
// image's payload views point into the values: keep them alive until the
// image is written.
Result<PropertyContextImage> build_property_context(const PropertyBag& bag,
                                                    std::uint64_t subnode_limit = kNoSubnodeLimit);
// A binary value given as a view, or as attachment data read a slice at a
// time when it is written, never copied whole.
struct ExternalValue {
  PropTag tag;
  std::span<const std::uint8_t> bytes;
  const StreamedValue* stream = nullptr;  // replaces `bytes` when set
};
Result<PropertyContextImage> build_property_context(std::vector<const PropEntry*> entries,
                                                    std::uint64_t subnode_limit = kNoSubnodeLimit,
                                                    std::span<const ExternalValue> external = {});

}  // namespace qx

// Property contexts (PC): the property bag of a folder, message,
// attachment or store node. A BTH (cbKey 2, cbEnt 6) on the node's heap;
// each 8-byte leaf record is
//
//   wPropId 16 | wPropType 16 | dwValueHnid 32
//
// where dwValueHnid holds small values in place, else a HID into the heap
// (low five bits 0) or the nid of a subnode.
//
// The reader is forgiving: a damaged heap or BTH gives an empty bag, an
// unresolvable value an empty or raw value; only block-layer reads fail.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/props.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

// Subnode id -> the subnode's data as one byte string. The reader removes
// every entry a record names; the rest are the subnodes no property named.
using SubnodeMap = std::map<Nid, std::vector<std::uint8_t>>;

inline constexpr PropTag kPrInternetCpid = 0x3FDE0003;
inline constexpr PropTag kPrMessageCodepage = 0x3FFD0003;

// PT_STRING8 values decode with the bag's own code page (PR_INTERNET_CPID,
// else PR_MESSAGE_CODEPAGE), else `default_code_page` (the store's), else as
// decode_8bit_text does without one (UTF-8 when valid, else windows-1252).
// A record whose variable-size value names a subnode the map does not hold.
struct UnresolvedValue {
  PropTag tag = 0;
  Nid subnode = 0;
};

// With `unresolved` given, records whose variable-size value names a subnode
// missing from `subnodes` are listed there and left out of the bag.
PropertyBag read_property_context(std::vector<std::vector<std::uint8_t>> blocks, SubnodeMap& subnodes,
                                  std::optional<std::int32_t> default_code_page = std::nullopt,
                                  std::vector<UnresolvedValue>* unresolved = nullptr);
PropertyBag read_property_context(std::optional<std::span<const std::uint8_t>> bytes, SubnodeMap& subnodes,
                                  std::optional<std::int32_t> default_code_page = std::nullopt);

// The code page 8-bit strings of a bag are in, as read_property_context
// chooses it.
std::optional<std::int32_t> bag_code_page(const PropertyBag& bag, std::optional<std::int32_t> fallback);

}  // namespace qx

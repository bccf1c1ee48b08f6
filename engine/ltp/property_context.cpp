/*
 * Decodes property contexts into property bags. Both read_property_context overloads parse the
 * heap and pass it to read_from_heap, which walks the BTH leaves, finds each value in the record,
 * the heap or the subnode map, and converts it by type. 8-bit strings wait until the records are
 * read, since their code page is itself a property in the bag. PstReader::read_node_props loads
 * the blocks and subnodes beforehand and translates named properties afterwards.
 */
#include "engine/ltp/property_context.h"

#include <algorithm>
#include <cstring>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/try.h"
#include "engine/ltp/name_id_map.h"
#include "engine/ltp/heap.h"

namespace qx {

// The code page 8-bit strings of a bag are in: its PR_INTERNET_CPID, else its
// PR_MESSAGE_CODEPAGE, else the caller's default.
std::optional<std::int32_t> bag_code_page(const PropertyBag& bag, std::optional<std::int32_t> fallback) {
  // A source that is zero or negative falls through to the next: PR_INTERNET_CPID 0 with
  // PR_MESSAGE_CODEPAGE 1251 gives 1251.
  if (auto it = bag.find(kPrInternetCpid); it != bag.end()) {
    if (const std::int32_t cp = it->second.value.as_i32_or(0); cp > 0) return cp;
  }
  if (auto it = bag.find(kPrMessageCodepage); it != bag.end()) {
    if (const std::int32_t cp = it->second.value.as_i32_or(0); cp > 0 && cp <= 65535) return cp;
  }
  return fallback;
}

namespace {

// The caller must have checked that 8 bytes are there. Copying the bits through an integer keeps
// the result independent of alignment and host byte order.
double f64_from(std::span<const std::uint8_t> bytes) {
  const std::uint64_t raw = load_le<std::uint64_t>(bytes.data());
  double value;
  std::memcpy(&value, &raw, 8);
  return value;
}

// Types whose field may be a Nid; 0x1000 is the multi-value flag, as in 0x101F. For a type held in
// place, such as PT_LONG, non-zero low bits are just part of the number, so it must not be listed
// as unresolved.
bool may_name_subnode(std::uint16_t type) {
  return type == prop_type::kBinary || type == prop_type::kUnicode || type == prop_type::kString8 ||
         type == prop_type::kObject || (type & 0x1000) != 0;
}

PropertyBag read_from_heap(const HeapOnNode& heap, SubnodeMap& subnodes, std::optional<std::int32_t> default_code_page,
                           std::vector<UnresolvedValue>* unresolved) {
  PropertyBag bag;
  // PT_STRING8 values wait for the bag's code page.
  std::vector<std::pair<PropTag, std::vector<std::uint8_t>>> pending_8bit;
  auto header = heap.view(heap.user_root);
  // Key 2 and data 6 make up the 8-byte record the loop below relies on; any other widths give an
  // empty bag.
  if (!header || header->size() < 8 || (*header)[1] != 2 || (*header)[2] != 6) return bag;
  for (const auto& leaf : collect_bth_leaves(heap, *header, 6, 8)) {
    // A tail shorter than a record is ignored: 20 bytes give two records.
    for (std::size_t at = 0; at + 8 <= leaf.size(); at += 8) {
      const std::uint16_t id = load_le<std::uint16_t>(leaf.data() + at);
      const std::uint16_t stored_type = load_le<std::uint16_t>(leaf.data() + at + 2);
      const std::uint32_t v = load_le<std::uint32_t>(leaf.data() + at + 4);
      const PropTag tag = make_prop_tag(id, stored_type);
      // Decoding follows this type, while the bag's tag keeps the stored one.
      const std::uint16_t type = known_property_type({PropValue(), tag});

      std::optional<std::vector<std::uint8_t>> subnode_bytes;
      // A HID has its low five bits clear: 0x20 can only be a heap value, while 0x41 is looked up
      // among the subnodes first.
      if ((v & 0x1F) != 0) {
        if (auto it = subnodes.find(v); it != subnodes.end()) {
          subnode_bytes = std::move(it->second);
          subnodes.erase(it);
        } else if (unresolved && may_name_subnode(stored_type)) {
          unresolved->push_back({tag, v});
          continue;
        }
      }
      std::optional<std::span<const std::uint8_t>> bytes;
      if (subnode_bytes) bytes = std::span<const std::uint8_t>(*subnode_bytes);
      else bytes = heap.view(v);
      // Fallback for types without a decoder and for 8-byte values that are too short: subnode
      // data as text, heap data as raw bytes, else the field itself as a number.
      auto generic = [&]() -> PropValue {
        if (subnode_bytes) return decode_utf16le_text(*subnode_bytes);
        if (bytes) return Binary(bytes->begin(), bytes->end());
        return std::int64_t{v};
      };

      PropValue value;
      switch (type) {
        case prop_type::kShort: value = static_cast<std::int16_t>(v & 0xFFFF); break;
        case prop_type::kLong:
        case prop_type::kError: value = static_cast<std::int32_t>(v); break;
        case prop_type::kBoolean: value = v != 0; break;
        case prop_type::kFloat: {
          float f;
          std::memcpy(&f, &v, 4);
          value = f;
          break;
        }
        case prop_type::kDouble:
        case prop_type::kAppTime:
          value = bytes && bytes->size() >= 8 ? PropValue(f64_from(*bytes)) : generic();
          break;
        case prop_type::kI8:
        case prop_type::kCurrency:
          value = bytes && bytes->size() >= 8 ? PropValue(load_le<std::int64_t>(bytes->data())) : generic();
          break;
        case prop_type::kString8:
          // The empty string holds the tag's place until the code page is known, and remains if
          // the value cannot be found.
          value = std::string();
          if (bytes) pending_8bit.emplace_back(tag, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
          break;
        case prop_type::kUnicode:
          value = bytes ? decode_utf16le_text(*bytes) : std::string();
          break;
        case prop_type::kSysTime:
          // With fewer than 8 bytes the value stays null but the tag is still entered. A time that
          // is zero, negative or not convertible is kept as its raw integer.
          if (bytes && bytes->size() >= 8) {
            const std::int64_t t = load_le<std::int64_t>(bytes->data());
            if (auto instant = t > 0 ? datetime_from_filetime(t) : std::nullopt) value = *instant;
            else value = t;
          }
          break;
        case prop_type::kClsid:
        case prop_type::kBinary:
          // A value kept in a subnode (an attachment's data) is taken over, not copied.
          if (subnode_bytes) value = std::move(*subnode_bytes);
          else value = bytes ? Binary(bytes->begin(), bytes->end()) : Binary();
          break;
        default: value = generic(); break;
      }
      // Assignment lets a later record of the same tag replace an earlier one.
      bag[tag] = PropEntry{std::move(value), tag};
    }
  }
  if (!pending_8bit.empty()) {
    const auto code_page = bag_code_page(bag, default_code_page);
    // The last record of a tag is the one the bag holds.
    std::vector<PropTag> done;
    // Going backwards meets the latest bytes of a tag first; `done` then skips the older ones.
    for (auto it = pending_8bit.rbegin(); it != pending_8bit.rend(); ++it) {
      if (std::find(done.begin(), done.end(), it->first) != done.end()) continue;
      done.push_back(it->first);
      bag[it->first].value = decode_8bit_text(it->second, code_page);
    }
  }
  return bag;
}

}  // namespace

PropertyBag read_property_context(std::vector<std::vector<std::uint8_t>> blocks, SubnodeMap& subnodes,
                                  std::optional<std::int32_t> default_code_page,
                                  std::vector<UnresolvedValue>* unresolved) {
  auto heap = read_hn_block(std::move(blocks));
  if (!heap) return {};
  return read_from_heap(*heap, subnodes, default_code_page, unresolved);
}

PropertyBag read_property_context(std::optional<std::span<const std::uint8_t>> bytes, SubnodeMap& subnodes,
                                  std::optional<std::int32_t> default_code_page) {
  auto heap = read_hn_block(bytes);
  if (!heap) return {};
  return read_from_heap(*heap, subnodes, default_code_page, nullptr);
}

Result<PropertyBag> PstReader::read_node_props(Nid nid, const std::vector<SubnodeEntry>* subnodes) {
  const std::optional<NbtEntry> node = index->nbt.find(nid);
  // A node that is absent or has no data is an empty bag, not an error.
  if (!node || node->data_bid == 0) return PropertyBag{};
  auto blocks = TRY(read_node_data(node->data_bid));
  SubnodeMap map;
  if (subnodes) {
    for (const SubnodeEntry& entry : *subnodes) {
      if (entry.data_bid == 0) continue;
      // One unreadable subnode fails the whole call, even if no property names it.
      map[entry.nid] = TRY(read_node_bytes(entry.data_bid));
    }
  }
  // The map is local, so subnodes that no record claims are dropped here. No unresolved list is
  // passed, so such values come back empty or raw.
  PropertyBag bag = read_property_context(std::move(blocks), map, default_code_page);
  if (names) bag = names->translate(std::move(bag));
  return bag;
}

}  // namespace qx

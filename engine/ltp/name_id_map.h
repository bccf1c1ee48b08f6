// The name-to-id map of an archive (node 0x61): which named property each
// property id from 0x8000 up stands for in this file.
//
//   0x00020102 PidTagNameidStreamGuid    16-byte GUIDs; GUID index 3 is the first
//   0x00030102 PidTagNameidStreamEntry   8-byte NAMEID records:
//              dwPropertyID 32 (long id, or offset into the string stream)
//              N (bit 0) | wGuid (bits 1-15): 1 PS_MAPI, 2 PS_PUBLIC_STRINGS,
//                                            3 and up the GUID stream
//              wPropIdx 16: the property id is 0x8000 + wPropIdx
//   0x00040102 PidTagNameidStreamString  at an offset: 32-bit byte length,
//              then UTF-16LE
//
// The rest of the system reads named properties at fixed tags whose id is
// the property's long id (0x8208001F is an appointment's location). For
// numeric names of the well-known property sets with a long id of 0x8000 or
// more, `translate` moves a file's property to that fixed tag. Every other
// named property keeps its stored tag, and `find` gives its GUID and name so
// that a writer can map it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"

namespace qx {

struct PstReader;

struct NamedProperty {
  Guid guid;          // RFC 4122 order
  bool is_string = false;
  std::uint32_t long_id = 0;  // numeric names
  std::string name;           // string names
  friend bool operator==(const NamedProperty&, const NamedProperty&) = default;
};

class NameIdMap {
 public:
  // Builds the map from the property bag of node 0x61.
  static NameIdMap from_bag(const PropertyBag& bag);

  // The named property a stored id (0x8000 and up) stands for.
  const NamedProperty* find(std::uint16_t property_id) const;
  // The fixed id the rest of the system reads it at, when it has one.
  std::optional<std::uint16_t> fixed_id(std::uint16_t property_id) const;
  // The stored id of a numeric named property, when the file maps one.
  std::optional<std::uint16_t> stored_id(const Guid& property_set, std::uint32_t long_id) const;

  // Moves translated properties to their fixed tags. Where a translated
  // property and an untranslated stored one would share a tag, the
  // translated one stays.
  PropertyBag translate(PropertyBag bag) const;
  PropTag translate_tag(PropTag tag) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return count_; }

 private:
  std::vector<std::optional<NamedProperty>> entries_;  // by property id - 0x8000
  std::vector<std::uint16_t> fixed_;                   // by property id - 0x8000; 0 = none
  std::size_t count_ = 0;
};

// Well-known property sets (RFC 4122 order).
Guid psetid_common();
Guid psetid_address();
Guid psetid_appointment();
Guid psetid_task();

// Reads node 0x61 with its subnodes. A missing or unreadable map gives an
// empty one: named properties then keep their stored tags.
NameIdMap read_name_id_map(PstReader& reader);

}  // namespace qx

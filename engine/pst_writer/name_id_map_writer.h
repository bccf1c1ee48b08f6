// The name-to-id map (node 0x61) of a written PST: which named property
// (property set and long id or name) each property id 0x8000-0xFFFE stands
// for.
//
// Layout (property context of node 0x61):
//   0x00010003 bucket count (251)
//   0x00020102 GUID stream: the property-set GUIDs in MAPI byte order; wGuid
//              3 + i names GUID i (1 is PS_MAPI, 2 PS_PUBLIC_STRINGS)
//   0x00030102 entry stream: NAMEID records in property-id order
//              | dwPropertyID u32 | wGuid << 1 | N u16 | wPropIdx u16 |
//              (dwPropertyID: the long id, or the name's offset in the string
//              stream; the property id is 0x8000 + wPropIdx)
//   0x00040102 string stream: per name its byte length u32 and UTF-16LE
//              text, each entry 4-byte aligned
//   0x1000 + b (binary) hash bucket b: the NAMEIDs whose (dwPropertyID XOR
//              (wGuid << 1 | N)) mod 251 is b, with the CRC-32 of the name in
//              place of the string offset
//
// The ids the system itself writes are fixed (0x8083 is the first e-mail
// address of a contact, and so on); names copied from another archive get
// the next free ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/common/props.h"
#include "engine/ltp/name_id_map.h"

namespace qx {

// A named property as the reader's name-to-id map gives it.
using NamedPropertyKey = NamedProperty;

Guid ps_mapi();
Guid ps_public_strings();

class NameIdMapWriter {
 public:
  // Seeded with the named properties the system writes under fixed ids.
  NameIdMapWriter();

  // The property id of a named property, assigning the next free one the
  // first time; none when all ids are taken.
  std::optional<std::uint16_t> id_for(const NamedPropertyKey& key);
  // Registers a property id the reader translated to a well-known set's
  // long id (0x80xx address, 0x81xx task, 0x82xx appointment, 0x85xx
  // common) under that set, when the id is still free.
  void note_fixed_id(std::uint16_t id);
  // The name registered for an id, if any.
  const NamedPropertyKey* name_of(std::uint16_t id) const;

  // The property list of node 0x61.
  std::vector<PropEntry> build_properties() const;

 private:
  std::map<std::uint16_t, NamedPropertyKey> by_id_;
  struct KeyLess {
    bool operator()(const NamedPropertyKey& a, const NamedPropertyKey& b) const {
      return std::tie(a.guid, a.is_string, a.long_id, a.name) < std::tie(b.guid, b.is_string, b.long_id, b.name);
    }
  };
  std::map<NamedPropertyKey, std::uint16_t, KeyLess> by_name_;
  std::uint32_t next_free_ = 0x8000;
};

}  // namespace qx

#include "engine/msg/property_names.h"

#include "engine/ltp/name_id_map.h"

namespace qx {

namespace {

Guid guid_of(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
  Guid g;
  g.bytes[0] = static_cast<std::uint8_t>(d1 >> 24);
  g.bytes[1] = static_cast<std::uint8_t>(d1 >> 16);
  g.bytes[2] = static_cast<std::uint8_t>(d1 >> 8);
  g.bytes[3] = static_cast<std::uint8_t>(d1);
  g.bytes[4] = static_cast<std::uint8_t>(d2 >> 8);
  g.bytes[5] = static_cast<std::uint8_t>(d2);
  g.bytes[6] = static_cast<std::uint8_t>(d3 >> 8);
  g.bytes[7] = static_cast<std::uint8_t>(d3);
  for (int i = 0; i < 8; ++i) g.bytes[8 + i] = d4[i];
  return g;
}

}  // namespace

// ps_mapi() and ps_public_strings(): engine/common/property_sets.cpp.

PropertyNameLookup property_names_from(const NameIdMap& map) {
  return [&map](std::uint16_t id) -> std::optional<PropertyName> {
    if (id < 0x8000) return std::nullopt;
    // The reader moved numeric names of these sets to the fixed id that is
    // their long id; the map still holds the stored id it came from.
    static const Guid kSets[] = {psetid_address(), psetid_task(), psetid_appointment(), psetid_common()};
    for (const Guid& set : kSets) {
      if (auto stored = map.stored_id(set, id); stored && map.fixed_id(*stored) == id)
        return PropertyName{set, false, id, {}};
    }
    if (map.fixed_id(id)) return std::nullopt;
    if (const NamedProperty* named = map.find(id))
      return PropertyName{named->guid, named->is_string, named->long_id, named->name};
    return std::nullopt;
  };
}

}  // namespace qx

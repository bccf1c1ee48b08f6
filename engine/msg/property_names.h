// Names of named properties (ids from 0x8000) for the writers that must
// store a name beside each such property (MSG files, TNEF streams).
//
// A message's bag holds named properties under ids that only mean something
// together with the name-to-id map of the archive they came from. A lookup
// turns an id back into its name: the property set GUID and either a long id
// or a string name. An id without a known name is left out by the writers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/common/props.h"

namespace qx {

class NameIdMap;

struct PropertyName {
  Guid guid;  // RFC 4122 order
  bool is_string = false;
  std::uint32_t long_id = 0;  // numeric names
  std::string name;           // string names (UTF-8)
  friend auto operator<=>(const PropertyName&, const PropertyName&) = default;
};

// Maps a property id of 0x8000 or more to its name; none when unknown.
using PropertyNameLookup = std::function<std::optional<PropertyName>(std::uint16_t property_id)>;

// The lookup for messages read from an archive with this map: properties
// the reader moved to the fixed ids of the well-known sets get their set and
// long id back; other named ids give the name the map records. The map must
// outlive the lookup.
PropertyNameLookup property_names_from(const NameIdMap& map);

// PS_MAPI and PS_PUBLIC_STRINGS, which MSG and TNEF name by index.
Guid ps_mapi();
Guid ps_public_strings();

}  // namespace qx

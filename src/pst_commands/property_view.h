// The property view of the reading pane: one row per MAPI property of a
// message (tag, id, type name, symbolic name, value text), and the display
// text of a property value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/props.h"

namespace qx {

// Symbolic name of a property id: the fixed table, else "PTAG_0x" + 4 hex
// digits (ids below 0x8000) or "PTAG_NAMED_0x" + 4 hex digits.
std::string property_tag_name(std::uint16_t id);

// "PT_LONG", "PT_UNICODE", ...; "PT_UNSPECIFIED" for codes outside the table.
std::string_view property_type_name(std::uint16_t type);

// Display text of a value by its kind (numbers with their 32-bit pattern,
// strings cut after 500 characters, binaries as a 32-byte hex preview, dates
// as RFC 3339 UTC, GUIDs hyphenated, anything else "(null)").
std::string property_value_text(const PropValue& value);

// Two upper-case hex digits per byte, for at most `max_count` leading bytes.
std::vector<std::string> hex_byte_strings(std::span<const std::uint8_t> bytes, std::size_t max_count);

// {"name", "propId", "tag", "type", "value"} per property, ascending by tag.
nlohmann::json property_rows(const PropertyBag& properties);

// "0x" + zero-padded upper-case hex digits.
std::string hex_text(std::uint64_t value, int digits);

}  // namespace qx

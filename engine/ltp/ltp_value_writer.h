// How the PST writer turns property values into the bytes of a property
// context record, a heap allocation or a table cell.
//
// These rules are the writer's own: every value is written under the type
// of its tag, converted from whatever kind the caller holds (a 32-bit tag
// holding text "12" is written as 12; a text tag holding a number is
// written as its decimal text). Values read from an archive whose type the
// reader does not decode arrive as their raw bytes and are written back
// as they came.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/props.h"

namespace qx {

// UTF-8 to UTF-16LE without terminator; invalid sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

// FILETIME ticks of an instant, saturating at the signed 64-bit limits.
std::int64_t writer_filetime(const DateTime& instant);

// The value as a signed 64-bit integer: booleans 0/1, every integer kind,
// a float truncated, decimal text, FILETIME of a date-time; none otherwise.
std::optional<std::int64_t> writer_integer(const PropValue& value);

// The 4 bytes of a 32-bit record value (PT_SHORT zero-extended, PT_LONG,
// PT_ERROR, PT_BOOLEAN, PT_FLOAT).
std::uint32_t writer_inline_value(std::uint16_t type, const PropValue& value);

// The 8 bytes of a PT_DOUBLE, PT_CURRENCY, PT_APPTIME, PT_I8 or PT_SYSTIME
// value.
std::uint64_t writer_fixed8_value(std::uint16_t type, const PropValue& value);

// Text of the value for a string tag: the text itself, decimal numbers,
// "true"/"false", RFC 3339 dates; none for null.
std::optional<std::string> writer_text(const PropValue& value);

// The stored bytes of a variable-size value under `type` (PT_STRING8 as
// UTF-8, PT_UNICODE as UTF-16LE, PT_BINARY and PT_CLSID as bytes, the
// multi-valued types as their raw MS-PST layout, which is how the reader
// hands them over). Binary values are taken as they are under every type.
std::vector<std::uint8_t> writer_variable_bytes(std::uint16_t type, const PropValue& value);

// Whether a property of this type is stored in 4 bytes inside the record,
// in 8 bytes in the heap, or as variable-size bytes (heap or subnode).
enum class ValueStorage : std::uint8_t { Inline, Fixed8, Variable, Unsupported };
ValueStorage value_storage(std::uint16_t type);

}  // namespace qx

// EntryIDs of archive items and the item keys that carry them as text.
//
// An item's EntryID is 24 bytes:
//   offset 0   4 bytes  flags (zero when built here, not tested when parsed)
//   offset 4  16 bytes  the store key (the message store's record key) in
//                       the Windows GUID layout
//   offset 20  4 bytes  the item's node id, little-endian
// It travels as standard base64 (32 characters for 24 bytes) or as
// hexadecimal text. This sits below the reader because the message model
// (engine/mail_api) builds and parses entry ids too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/props.h"

namespace qx {

inline constexpr std::size_t kEntryIdSize = 24;

struct ParsedEntryId {
  std::uint32_t nid = 0;
  Guid store_key;  // RFC 4122 byte order
  friend bool operator==(const ParsedEntryId&, const ParsedEntryId&) = default;
};

std::array<std::uint8_t, kEntryIdSize> build_entry_id(std::uint32_t nid, const Guid& store_key);

// base64 of build_entry_id.
std::string entry_id_base64(std::uint32_t nid, const Guid& store_key);

// Hexadecimal digits (either case) to bytes, after trimming white space.
// InvalidData "Invalid EntryID hex: Odd number of digits" or "Invalid
// EntryID hex: Invalid character 'g' at position 1".
Result<Binary> parse_entry_id_hex(std::string_view text);

// The node id and store key an item key names, or none. A key that looks
// like base64 (32 or 44 characters, a trailing "=", or any "+" or "/") is
// read as base64 first; a long plain key (48 characters or more, even) as
// hexadecimal first; any other key as base64, then hexadecimal. Fewer than
// 24 bytes name nothing; bytes after the 24th are not looked at.
std::optional<ParsedEntryId> parse_entry_id_nid(std::string_view key);

// Converts between the RFC 4122 order of a Guid and the Windows layout of
// its bytes in a file (first three fields little-endian).
std::array<std::uint8_t, 16> guid_to_windows_layout(const Guid& guid);
Guid guid_from_windows_layout(std::span<const std::uint8_t, 16> bytes);

}  // namespace qx

// PR_RTF_COMPRESSED values (MS-OXRTFCP): a 16-byte header, then either an
// LZFu-compressed RTF stream or the raw RTF ("MELA").
//
//   offset 0  COMPSIZE  bytes after this field (12 + data size)
//   offset 4  RAWSIZE   size of the uncompressed RTF
//   offset 8  COMPTYPE  "LZFu" (0x75465A4C) or "MELA" (0x414C454D)
//   offset 12 CRC       checksum of the data (not checked on reading)
//   offset 16 data
//
// The system reads both forms and writes only the uncompressed one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qx {

inline constexpr std::uint32_t kRtfCompressed = 0x75465A4C;    // "LZFu"
inline constexpr std::uint32_t kRtfUncompressed = 0x414C454D;  // "MELA"

// The RTF text of a stored value. Never fails: short or damaged input gives
// whatever the data allows, an unknown COMPTYPE gives the whole value read
// as UTF-8. Compressed data is decoded by its \ansicpg (decode_rtf_text).
std::string decompress_rtf(std::span<const std::uint8_t> value);

// The raw bytes an LZFu stream expands to, at most RAWSIZE of them; empty
// for anything that is not an LZFu value.
std::vector<std::uint8_t> decompress_rtf_bytes(std::span<const std::uint8_t> value);

// An uncompressed ("MELA") value holding `rtf`; empty input gives an empty
// value without a header.
std::vector<std::uint8_t> wrap_rtf_uncompressed(std::span<const std::uint8_t> rtf);

}  // namespace qx

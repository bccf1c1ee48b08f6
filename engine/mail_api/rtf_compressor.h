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
#include <string_view>
#include <vector>

namespace qx {

inline constexpr std::uint32_t kRtfCompressed = 0x75465A4C;    // "LZFu"
inline constexpr std::uint32_t kRtfUncompressed = 0x414C454D;  // "MELA"

// The dictionary every LZFu stream starts from: the first 207 bytes of its
// 4096-byte ring.
inline constexpr std::string_view kLzfuInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kLzfuInitialDictionary.size() == 207);

// The RTF bytes of a stored value, at most RAWSIZE of them: the expanded
// LZFu stream, or the data of a "MELA" value. RTF is a byte format (7-bit
// text, \'hh escapes and raw \binN runs), so nothing is decoded here; the
// RTF reader (rtf_text.h) decodes the text by the document's code pages.
// Never fails: a value shorter than the header gives nothing, damaged data
// gives what was expanded before the damage, and an unknown COMPTYPE gives
// the whole value (RTF stored without a header).
std::vector<std::uint8_t> decompress_rtf(std::span<const std::uint8_t> value);

// An uncompressed ("MELA") value holding `rtf`; empty input gives an empty
// value without a header.
std::vector<std::uint8_t> wrap_rtf_uncompressed(std::span<const std::uint8_t> rtf);

}  // namespace qx

/*
 * Trims Unicode white space by decoding UTF-8 one code point at a time from either end, and
 * matches a scan mode word on the trimmed, lower-cased result.
 */
#include "src/engine_dispatch/text.h"

#include <cstdint>
#include <optional>

#include "engine/common/text_util.h"

namespace qx {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at `pos`; returns it and its length, or
// nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(pos);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A continuation byte (0x80 to 0xBF) cannot start a sequence and has length 0. The bounds test
  // must precede the loop, which reads up to len bytes.
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  // Keeps the payload bits of the lead byte: for E3 80 80, 0xE3 & 0x0F is 3, and two shifts by six
  // give 0x3000.
  char32_t c = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  return std::pair{c, len};
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = decode_at(text, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto cp = decode_at(text, start);
    // The sequence must end exactly at `end`. For "a" followed by a stray 0x80, the step back
    // lands on "a", whose length of 1 falls short, so the stray byte stays.
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_deep_scan_mode(std::string_view text) {
  std::string mode = ascii_lowercase(trim_unicode(text));
  return mode == "deep" || mode == "extensive";
}

}  // namespace qx

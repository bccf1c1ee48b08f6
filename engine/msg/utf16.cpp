/*
 * Decodes UTF-8 through ICU and writes each UTF-16 code unit low byte first, so a character
 * outside the BMP takes four bytes and empty text gives an empty result.
 */
#include "engine/msg/utf16.h"

#include <unicode/unistr.h>

namespace qx {

Binary utf16le_bytes(std::string_view text) {
  const icu::UnicodeString units =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  Binary out(static_cast<std::size_t>(units.length()) * 2);
  for (std::int32_t i = 0; i < units.length(); ++i) {
    const char16_t unit = units.charAt(i);
    out[2 * static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unit);
    out[2 * static_cast<std::size_t>(i) + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  return out;
}

}  // namespace qx

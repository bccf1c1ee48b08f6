// Plain text of an RTF body.
//
// Messages that keep only a compressed RTF body get their plain body from
// here: the visible text of the document without its control words, in the
// code page the document and its fonts declare (\ansicpg, \fcharset, \cpg),
// with \uN characters, paragraph and line breaks, tabs and the common
// typographic symbols. Destinations that hold no body text (font, colour and
// style tables, document info, pictures, objects, field instructions,
// headers and footers, and every \* destination, so also the HTML tags of an
// encapsulated HTML body) are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/charset.h"

namespace qx {

// The RTF is bytes, as decompress_rtf gives them: 8-bit text and \'hh
// escapes are decoded by the code page in force, \binN skips N raw bytes.
// The text holds no control character but tab and line feed. Never fails:
// damaged RTF gives the text read up to the damage.
std::string rtf_to_text(std::span<const std::uint8_t> rtf);
inline std::string rtf_to_text(std::string_view rtf) {
  return rtf_to_text(as_bytes(rtf));
}

// The HTML an RTF body encapsulates (one written with \fromhtml1): the
// HTML source kept in its \*\htmltag groups and the text between them,
// without the parts marked \htmlrtf (RTF-only rendering). None for RTF
// that encapsulates no HTML. Line breaks are CR LF; no other control
// character but tab is kept.
std::optional<std::string> rtf_to_html(std::span<const std::uint8_t> rtf);
inline std::optional<std::string> rtf_to_html(std::string_view rtf) {
  return rtf_to_html(as_bytes(rtf));
}

}  // namespace qx

// Small text helpers of the command layer.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Removes white space (the Unicode White_Space set) from both ends of UTF-8
// text. Invalid UTF-8 at an end is kept as it is.
std::string_view trim_unicode(std::string_view text);

// True when the text is empty after trim_unicode.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True for "deep" and "extensive" in any ASCII letter case, with white space
// around it; false for everything else, the empty text included.
bool is_deep_scan_mode(std::string_view text);

}  // namespace qx

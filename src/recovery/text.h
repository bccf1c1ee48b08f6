// Small text helpers of the archive sessions.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/charset.h"

namespace qx {

// Removes Unicode white space (UTF-8) from both ends.
inline std::string_view trim_white_space(std::string_view text) { return trim_unicode_space(text); }

inline bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// Equal ignoring ASCII letter case (other bytes must be equal).
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace qx

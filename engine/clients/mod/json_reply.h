// Reading JSON answers of services: nesting is capped (a hostile answer
// cannot exhaust the stack), and the description of a fault names its place
// but never repeats the answer's text (it may hold a token).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

inline constexpr std::size_t kMaxJsonDepth = 256;

// The one JSON value of `text` (white space around it allowed), or the
// parser's description of the fault ("syntax error ... at line 1, column 5",
// "nesting deeper than 256 levels").
std::expected<nlohmann::json, std::string> parse_json_reply(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace qx

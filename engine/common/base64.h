// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
//
// Entry ids travel as base64 text between the reader, the sessions and the
// front end, so decoding is strict: the text must be canonical (correct
// padding, zero trailing bits, no white space or line breaks), which keeps
// one text per byte string and lets a key be compared as text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// None when the text is not canonical base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qx

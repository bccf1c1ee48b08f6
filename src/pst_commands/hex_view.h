// The hexadecimal view of a message: its header block and body (or, for an
// item with neither, a dump of its properties) as rows of 16 bytes, at most
// 64 KiB of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/props.h"

namespace qx {

inline constexpr std::size_t kHexViewLimit = 65'536;

struct HexView {
  std::string text;               // the rows; empty when there are no bytes
  std::uint64_t total_bytes = 0;  // size of the content the view stands for
  bool truncated = false;         // total_bytes > 64 KiB
};

// `html_stored` is the HTML body as stored (before inline images are
// resolved); `body` the plain body. `properties` feed the dump used when
// header, HTML and body are all empty.
HexView build_hex_view(std::string_view header_block, std::string_view html_stored, std::string_view body,
                       const PropertyBag& properties);

// Rows of 16: offset, hex slots (extra blank before the ninth), "|chars|".
std::string hex_rows(std::span<const std::uint8_t> bytes);

}  // namespace qx

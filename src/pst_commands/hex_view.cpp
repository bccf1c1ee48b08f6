/*
 * Gathers a message's bytes into one buffer and prints at most 64 KiB of them as a hex dump. The
 * buffer is filled from header and body, or from the properties when both leave it empty. The
 * totals are worked out next, and hex_rows then formats the part within the limit.
 */
#include "src/pst_commands/hex_view.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qx {

std::string hex_rows(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // A full row takes 79 characters: 8 offset, 2 blanks, 48 hex, 1 gap, 2 up to the opening bar, 16
  // text, 2 for closing bar and line break.
  out.reserve((bytes.size() / 16 + 1) * 79);
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zX", row);
    out += offset;
    out += "  ";
    const std::size_t count = std::min<std::size_t>(16, bytes.size() - row);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (i < count) {
        out += kDigits[bytes[row + i] >> 4];
        out += kDigits[bytes[row + i] & 0x0F];
        out += ' ';
      } else {
        out += "   ";
      }
    }
    out += " |";
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t b = bytes[row + i];
      out += b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    }
    out += "|\n";
  }
  return out;
}

HexView build_hex_view(std::string_view header_block, std::string_view html_stored, std::string_view body,
                       const PropertyBag& properties) {
  std::vector<std::uint8_t> source;
  auto append = [&source](std::string_view text) { source.insert(source.end(), text.begin(), text.end()); };

  std::uint64_t header_length = 0;
  if (!header_block.empty()) {
    append(header_block);
    append("\r\n\r\n");
    header_length = source.size();
  }
  const std::string_view body_part = !html_stored.empty() ? html_stored : body;
  // The test keeps the unsigned subtraction from wrapping when the header alone passes the limit.
  if (source.size() < kHexViewLimit) append(body_part.substr(0, kHexViewLimit - source.size()));

  if (source.empty()) {
    for (const auto& [tag, entry] : properties) {
      if (source.size() > kHexViewLimit - 1) break;
      // Low byte first: tag 0x0037001F gives 1F 00 37 00. A tag begun just below the limit may run
      // up to three bytes over it; the final cut drops them.
      for (int shift = 0; shift < 32; shift += 8) source.push_back(static_cast<std::uint8_t>(tag >> shift));
      if (auto bytes = entry.value.to_bytes(); bytes && source.size() < kHexViewLimit) {
        std::size_t room = kHexViewLimit - source.size();
        source.insert(source.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes->size())));
      }
    }
  }

  HexView view;
  // The copied body may be cut, so its full size is counted here; for a property dump the second
  // term is 0 and the buffer size wins.
  view.total_bytes = std::max<std::uint64_t>(source.size(), header_length + body_part.size());
  view.truncated = view.total_bytes > kHexViewLimit;
  view.text = hex_rows(std::span<const std::uint8_t>(source).first(std::min(source.size(), kHexViewLimit)));
  return view;
}

}  // namespace qx

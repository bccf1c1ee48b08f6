#include "engine/crypto/dkim.h"

#include <cstdint>
#include <vector>

namespace qx {
namespace {

// Length of the Unicode white-space character that starts `text` (UTF-8),
// or 0 when it starts with something else.
std::size_t white_space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t b0 = byte(0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  if ((b0 & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
               cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Length of the Unicode white-space character that ends `text`, or 0.
std::size_t white_space_at_end(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    std::string_view tail = text.substr(text.size() - width);
    if (white_space_at_start(tail) == width) return width;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    char b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> parse_dkim_tags(std::string_view value) {
  std::map<std::string, std::string> tags;
  std::size_t start = 0;
  while (true) {
    std::size_t end = value.find(';', start);
    std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      std::string name(trim_white_space(piece.substr(0, equals)));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      tags[std::move(name)] = std::string(trim_white_space(piece.substr(equals + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return tags;
}

std::optional<std::string> find_dkim_signature(std::string_view header_block) {
  constexpr std::string_view kField = "DKIM-Signature:";
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= header_block.size()) {
    std::size_t end = header_block.find('\n', start);
    std::string_view line = header_block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with_ascii_ci(lines[i], kField)) continue;
    std::string value(lines[i].substr(kField.size()));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = lines[j];
      if (next.empty() || (next.front() != ' ' && next.front() != '\t')) break;
      value += next;  // unfolding removes only the line break
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace qx

/*
 * Finds the first DKIM-Signature field in a header block and breaks its value into a map of tags.
 * The two functions are steps of one path: the unfolded value from find_dkim_signature is what
 * parse_dkim_tags expects. Both return copies, so the results do not depend on the input buffer.
 */
#include "engine/crypto/dkim.h"

#include <vector>

#include "engine/common/charset.h"

namespace qx {
namespace {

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
      std::string name(trim_unicode_space(piece.substr(0, equals)));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // Only the first "=" separates, so base64 padding stays in the value: "bh=AbC+/w==" gives
      // "AbC+/w==". Plain assignment lets a repeated tag overwrite the earlier one.
      tags[std::move(name)] = std::string(trim_unicode_space(piece.substr(equals + 1)));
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
  // After a final line feed start equals the size; that last pass adds an empty line and ends the
  // loop.
  while (start <= header_block.size()) {
    std::size_t end = header_block.find('\n', start);
    std::string_view line = header_block.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The name must open the line, colon included, so "X-DKIM-Signature:" does not match.
    if (!starts_with_ascii_ci(lines[i], kField)) continue;
    std::string value(lines[i].substr(kField.size()));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = lines[j];
      // The empty test comes first because front() needs a character; an empty line also ends the
      // field.
      if (next.empty() || (next.front() != ' ' && next.front() != '\t')) break;
      value += next;  // unfolding removes only the line break
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace qx

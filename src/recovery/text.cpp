/*
 * ASCII-only case handling, independent of the locale, which leaves the bytes of multi-byte UTF-8
 * characters alone.
 */
#include "src/recovery/text.h"

#include <algorithm>
#include <cstdint>

namespace qx {
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal takes b's length on trust.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace qx

/*
 * Turns the colour text of a category into three fractions marked r, g and b, and writes the list
 * of categories as XML. A colour is read first as three numbers, then as one of the known names or
 * a # code. Empty text gives black, and text that fits neither form gives mid grey.
 */
#include "engine/olm/category.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "engine/common/text_util.h"
#include "engine/olm/xml_text.h"

namespace qx {

namespace {

std::optional<double> component_number(std::string_view word) {
  word = trim_c_space(word);
  // The prefix letter is not compared, since the position of the word decides the channel: "g:0,5"
  // gives 0.5.
  if (word.size() > 2 && (word[1] == ':' || word[1] == '=')) word.remove_prefix(2);
  std::string text(word);
  for (char& c : text)
    if (c == ',') c = '.';
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole word must be a number, so "0.5x" is refused, as are inf and nan.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string rgb_text(int r, int g, int b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "r:%.6f g:%.6f b:%.6f", r / 255.0, g / 255.0, b / 255.0);
  return buf;
}

}  // namespace

std::string olm_color_hex(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kColours = {{
      {"RED", "#E53935"}, {"BLUE", "#1E88E5"}, {"PINK", "#D81B60"}, {"GRAY", "#757575"},
      {"GREY", "#757575"}, {"GREEN", "#43A047"}, {"WHITE", "#FFFFFF"}, {"BLACK", "#000000"},
      {"ORANGE", "#FB8C00"}, {"YELLOW", "#FDD835"}, {"PURPLE", "#8E24AA"},
  }};
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& [name, hex] : kColours)
    if (upper == name) return std::string(hex);
  // Other text comes back as it was, in its own case; olm_category_color then looks for the
  // leading #.
  return std::string(text);
}

std::string olm_category_color(std::string_view input) {
  const std::string_view text = trim_c_space(input);
  if (text.empty()) return "r:0.000000 g:0.000000 b:0.000000";
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && is_c_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_c_space(text[j])) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  // Words after the third are ignored, and if one of the three is no number, the text is tried as
  // a name or # code.
  if (words.size() >= 3) {
    auto r = component_number(words[0]);
    auto g = component_number(words[1]);
    auto b = component_number(words[2]);
    if (r && g && b) {
      // Clamping before the cast keeps the value in range. 0.5 becomes 128 and is printed as
      // 0.501961; 255 ends up as 1.000000.
      auto scale = [](double x) { return static_cast<int>(std::clamp(std::round(x * 255.0), 0.0, 255.0)); };
      return rgb_text(scale(*r), scale(*g), scale(*b));
    }
  }
  const std::string fallback = "r:0.500000 g:0.500000 b:0.500000";
  std::string hex = olm_color_hex(text);
  if (hex.empty() || hex[0] != '#') return fallback;
  std::string digits;
  if (hex.size() == 4) {
    // Each digit is doubled: #F80 becomes FF8800.
    for (int i = 1; i < 4; ++i) digits += std::string(2, hex[i]);
  } else if (hex.size() == 9) {
    // The first two of eight digits are dropped: #80FF0000 gives FF0000.
    digits = hex.substr(3);
  } else if (hex.size() == 7) {
    digits = hex.substr(1);
  } else {
    return fallback;
  }
  int c[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit_value(digits[2 * i]);
    const int lo = hex_digit_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return fallback;
    c[i] = hi * 16 + lo;
  }
  return rgb_text(c[0], c[1], c[2]);
}

std::string olm_categories_xml(const std::vector<std::pair<std::string, std::string>>& categories) {
  std::string out = "<categories>\n";
  for (const auto& [name, colour] : categories) {
    out += "  <category OPFCategoryCopyName=\"";
    out += xml_escape_attr(strip_xml_control_chars(name));
    out += "\" OPFCategoryCopyBackgroundColor=\"";
    out += xml_escape_attr(strip_xml_control_chars(olm_category_color(colour)));
    out += "\" />\n";
  }
  out += "</categories>";
  return out;
}

}  // namespace qx

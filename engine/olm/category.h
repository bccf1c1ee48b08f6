// The categories file of an OLM package ("Categories.xml" at its root) and
// the colour texts it holds ("r:0.898039 g:0.223529 b:0.207843").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

// A colour name (RED, BLUE, ... in any case) as "#RRGGBB"; any other text
// unchanged.
std::string olm_color_hex(std::string_view text);

// A colour text ("r:0.5 g:0.25 b:1", "0.5 0.25 1", "#1AF", "#RRGGBB",
// "#AARRGGBB", a colour name) as "r:R g:G b:B", each component its fraction
// of 255 with six decimals; unreadable colours give grey 0.5.
std::string olm_category_color(std::string_view text);

// The file's text for (name, colour text) pairs, in order.
std::string olm_categories_xml(const std::vector<std::pair<std::string, std::string>>& categories);

}  // namespace qx

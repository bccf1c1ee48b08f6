// The small owned XML tree that EWS replies are read into, and the escape
// of every text put into a request.
//
// The reader is forgiving by design: it never fails. It drops namespace
// prefixes, and at the first malformed construct (a broken tag, a
// mismatched end tag, nesting deeper than 256 levels, the end of the text
// inside markup) it stops and returns the top-level elements completed so
// far; elements still open are dropped. Lookups compare local names without
// regard to ASCII case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

inline constexpr std::size_t kMaxXmlDepth = 256;

struct XmlElement {
  std::string name;  // local name (after the first ":"), invalid UTF-8 as U+FFFD
  std::vector<std::pair<std::string, std::string>> attributes;  // local names, decoded values
  std::string text;  // character data and CDATA directly inside, concatenated
  std::vector<XmlElement> children;

  // This element and every descendant named `name`, pre-order.
  std::vector<const XmlElement*> find_all(std::string_view name) const;
  // The first attribute named `name`.
  std::optional<std::string_view> attr(std::string_view name) const;
  // The first direct child named `name`.
  const XmlElement* child(std::string_view name) const;
};

std::vector<XmlElement> parse_xml_tree(std::string_view text);

// find_all over each element of the list, concatenated.
std::vector<const XmlElement*> xml_find_all_in(const std::vector<XmlElement>& elements, std::string_view name);

// "&" "<" ">" '"' "'" as entities ("&amp;" first).
std::string xml_escape(std::string_view text);

}  // namespace qx

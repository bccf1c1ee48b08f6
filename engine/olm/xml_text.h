// The indented XML text of OLM records: a root element on its own line,
// children indented two spaces per level, LF line ends, no declaration.
// Values lose the characters XML 1.0 cannot carry (C0 controls other than
// TAB, LF and CR; U+FFFE, U+FFFF; bytes that are not UTF-8) and are escaped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/props.h"

namespace qx {

// Drops what XML 1.0 forbids: C0 controls but TAB, LF, CR; U+FFFE and
// U+FFFF; invalid UTF-8 (surrogates and over-long forms included).
std::string strip_xml_control_chars(std::string_view text);
// "&", "<", ">" escaped.
std::string xml_escape_text(std::string_view text);
// xml_escape_text, then the double quote and the apostrophe.
std::string xml_escape_attr(std::string_view text);

// The C locale's white space: space, TAB, LF, VT, FF and CR.
bool is_c_space(char c);
// `s` without that white space at either end.
std::string_view trim_c_space(std::string_view s);

// "YYYY-MM-DDTHH:MM:SS" in UTC.
std::string olm_date_text(const DateTime& when);

class XmlTextBuilder {
 public:
  explicit XmlTextBuilder(std::string_view root);

  void open(std::string_view name);
  void close(std::string_view name);
  // A text element; the value is stripped and escaped.
  void text(std::string_view name, std::string_view value);
  // An empty element with attributes (values stripped and escaped).
  void empty(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& attributes);
  // Text written as it is (already indented and escaped).
  void raw(std::string_view text) { buffer_ += text; }
  std::size_t depth() const { return depth_; }
  std::string finish(std::string_view root);

 private:
  void indent(std::size_t depth);

  std::string buffer_;
  std::size_t depth_ = 1;
};

// One line of an empty element at `depth`, as XmlTextBuilder::empty writes it.
std::string xml_empty_element(std::size_t depth, std::string_view name,
                              const std::vector<std::pair<std::string_view, std::string>>& attributes);

}  // namespace qx

/*
 * Turns XML text into trees of owned XmlElement values, searches those trees, and escapes text for
 * output. PullReader cuts the input into events whose views point into that input. parse_xml_tree
 * pulls events one by one and keeps the open elements on a stack, moving each into its parent, or
 * into the list of roots, when its end tag arrives. Names and text are decoded and sanitized as
 * they are copied into elements, so the finished tree no longer depends on the input. The lookups
 * return pointers and views into the tree, which must outlive them.
 */
#include "engine/clients/xml/xml_tree.h"

#include <cstdint>

#include "engine/common/text_util.h"

namespace qx {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts at the first colon only: "t:Folder" gives "Folder" and "a:b:c" gives "b:c". A declaration
// such as xmlns:t therefore shows up as an attribute named "t".
std::string local_name(std::string_view qualified) {
  auto colon = qualified.find(':');
  if (colon != std::string_view::npos) qualified.remove_prefix(colon + 1);
  return utf8_sanitize(qualified);
}

// The five predefined entities and character references; none when any
// reference in the text cannot be resolved.
std::optional<std::string> decode_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // The name runs to the next semicolon, however far away, so in "a & b; c" it is " b", which
    // matches nothing and fails the whole text. An ampersand with no semicolon after it fails as
    // well.
    auto semicolon = raw.find(';', i + 1);
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(i + 1, semicolon - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      // Only a lowercase x marks hexadecimal; in "&#X41;" the X is read as a decimal digit and
      // refused.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      // Eight digits at most keep the 32-bit sum below from wrapping, since even FFFFFFFF fits, so
      // the range check sees the true value. Leading zeros count towards the eight.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t value = 0;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else return std::nullopt;
        // For "&#x41;" the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero, values past the last Unicode code point and the surrogate range are refused before
      // anything is appended as UTF-8.
      if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      utf8_append(out, static_cast<char32_t>(value));
    } else {
      return std::nullopt;
    }
    i = semicolon + 1;
  }
  return out;
}

// Decoding is all or nothing: one bad reference leaves the whole piece as written, including its
// good references. Both outcomes are sanitized, as raw bytes outside references are copied through
// unchecked.
std::string decode_or_raw(std::string_view raw) {
  auto decoded = decode_references(raw);
  return utf8_sanitize(decoded ? std::string_view(*decoded) : raw);
}

// A pull tokenizer over the whole text; every construct is checked as it is
// read, and the first fault ends the stream.
class PullReader {
 public:
  enum class Kind { Start, Empty, End, Text, CData, Skip, Eof, Error };
  // The views point into the reader's input and stay valid only as long as that text does.
  struct Event {
    Kind kind = Kind::Eof;
    std::string_view name;   // tags
    std::string_view attrs;  // start and empty tags: the raw attribute region
    std::string_view text;   // text and CDATA
  };

  explicit PullReader(std::string_view input) : in_(input) {}

  Event next() {
    if (pos_ >= in_.size()) return {Kind::Eof};
    if (in_[pos_] != '<') {
      auto lt = in_.find('<', pos_);
      std::size_t end = lt == std::string_view::npos ? in_.size() : lt;
      Event e{Kind::Text, {}, {}, in_.substr(pos_, end - pos_)};
      pos_ = end;
      return e;
    }
    std::string_view rest = in_.substr(pos_);
    // The comment and CDATA tests must come before the one for "<!", which is a prefix of both.
    // Skipping four characters keeps the opening dashes of "<!-->" from also serving as the
    // closing ones.
    if (rest.starts_with("<!--")) return skip_to("-->", 4);
    if (rest.starts_with("<![CDATA[")) {
      // Nine is the length of "<![CDATA[". The content ends at the first "]]>", and markup inside
      // it is not looked at.
      auto end = in_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return {Kind::Error};
      Event e{Kind::CData, {}, {}, in_.substr(pos_ + 9, end - pos_ - 9)};
      pos_ = end + 3;
      return e;
    }
    if (rest.starts_with("<!")) return skip_declaration();
    if (rest.starts_with("<?")) return skip_to("?>", 2);
    if (rest.starts_with("</")) {
      std::size_t i = pos_ + 2;
      std::size_t start = i;
      while (i < in_.size() && !is_space(in_[i]) && in_[i] != '>' && in_[i] != '<') ++i;
      // Only white space may stand between the name and ">", so "</a  >" is accepted and "</a x>"
      // is an error.
      std::string_view name = in_.substr(start, i - start);
      while (i < in_.size() && is_space(in_[i])) ++i;
      if (name.empty() || i >= in_.size() || in_[i] != '>') return {Kind::Error};
      pos_ = i + 1;
      return {Kind::End, name};
    }
    std::size_t i = pos_ + 1;
    std::size_t start = i;
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '<' && in_[i] != '=' &&
           in_[i] != '"' && in_[i] != '\'')
      ++i;
    std::string_view name = in_.substr(start, i - start);
    if (name.empty()) return {Kind::Error};
    std::size_t attrs_start = i;
    char quote = 0;
    // Finds the ">" that closes the tag. Inside quotes both angle brackets are plain characters,
    // so <a x="1>2"> is one tag, while "<" outside quotes is an error.
    while (i < in_.size()) {
      char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return {Kind::Error};
      } else if (c == '>') {
        break;
      }
      ++i;
    }
    if (i >= in_.size()) return {Kind::Error};
    // The slash must directly precede ">" and lie after the name. In <a x="/"> the character
    // before ">" is the quote, so that is a start tag.
    bool empty = i > attrs_start && in_[i - 1] == '/';
    std::string_view attrs = in_.substr(attrs_start, (empty ? i - 1 : i) - attrs_start);
    // The name also stops at a slash, a quote or "=", so this refuses tags such as "<a/b>", where
    // no space separates the name from what follows.
    if (!attrs.empty() && !is_space(attrs.front())) return {Kind::Error};
    pos_ = i + 1;
    return {empty ? Kind::Empty : Kind::Start, name, attrs};
  }

 private:
  Event skip_to(std::string_view terminator, std::size_t skip) {
    auto end = in_.find(terminator, pos_ + skip);
    if (end == std::string_view::npos) return {Kind::Error};
    pos_ = end + terminator.size();
    return {Kind::Skip};
  }

  // <!DOCTYPE ...> with an optional [internal subset] and quoted parts.
  Event skip_declaration() {
    // A ">" ends the declaration only outside quotes and brackets. In "<!DOCTYPE a [<!ENTITY x
    // 'y'>]>" the first ">" is met with brackets at 1 and passed over; the second, at 0, ends it.
    std::size_t i = pos_ + 2;
    int brackets = 0;
    char quote = 0;
    for (; i < in_.size(); ++i) {
      char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        pos_ = i + 1;
        return {Kind::Skip};
      }
    }
    return {Kind::Error};
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Attributes in document order; a malformed one (no "=", no quoted value, a
// name already seen) is left out.
void read_attributes(std::string_view raw, XmlElement& element) {
  // Holds the names with their prefixes, so p:x and q:x are both kept, each under the local name
  // "x".
  std::vector<std::string_view> seen;
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && is_space(raw[i])) ++i;
    if (i >= raw.size()) break;
    std::size_t start = i;
    while (i < raw.size() && !is_space(raw[i]) && raw[i] != '=') ++i;
    std::string_view name = raw.substr(start, i - start);
    while (i < raw.size() && is_space(raw[i])) ++i;
    // A nonempty name without "=" is dropped, and i already stands at the next name. With an empty
    // name i stands on "=" itself and must be stepped over, or the loop would never advance.
    if (name.empty() || i >= raw.size() || raw[i] != '=') {
      if (name.empty()) ++i;
      continue;
    }
    ++i;
    while (i < raw.size() && is_space(raw[i])) ++i;
    // An unquoted value is skipped up to the next space, so the 2 of y=2 is not taken for an
    // attribute name.
    if (i >= raw.size() || (raw[i] != '"' && raw[i] != '\'')) {
      while (i < raw.size() && !is_space(raw[i])) ++i;
      continue;
    }
    char quote = raw[i++];
    auto close = raw.find(quote, i);
    if (close == std::string_view::npos) break;
    std::string_view value = raw.substr(i, close - i);
    i = close + 1;
    bool duplicate = false;
    for (auto s : seen) duplicate = duplicate || s == name;
    if (duplicate) continue;
    // Only accepted attributes are recorded, so in x=2 x="3" the second one is kept.
    seen.push_back(name);
    element.attributes.emplace_back(local_name(name), decode_or_raw(value));
  }
}

XmlElement element_from_tag(std::string_view name, std::string_view attrs) {
  XmlElement element;
  element.name = local_name(name);
  read_attributes(attrs, element);
  return element;
}

}  // namespace

std::vector<XmlElement> parse_xml_tree(std::string_view text) {
  std::vector<XmlElement> roots;
  std::vector<XmlElement> stack;
  // Runs parallel to stack and holds the names as written. End tags are matched against these,
  // prefix and case included, so "<p:a></q:a>" stops the parse although the local names agree.
  std::vector<std::string_view> open_names;
  PullReader reader(text);
  auto attach = [&](XmlElement element) {
    if (stack.empty())
      roots.push_back(std::move(element));
    else
      stack.back().children.push_back(std::move(element));
  };
  while (true) {
    auto event = reader.next();
    switch (event.kind) {
      case PullReader::Kind::Start:
        // Besides the stack, this bounds the depth of the finished tree, whose destructor recurses
        // through the children. An empty tag is held to the same limit although it is never
        // pushed.
        if (stack.size() >= kMaxXmlDepth) return roots;
        stack.push_back(element_from_tag(event.name, event.attrs));
        open_names.push_back(event.name);
        break;
      case PullReader::Kind::Empty:
        if (stack.size() >= kMaxXmlDepth) return roots;
        attach(element_from_tag(event.name, event.attrs));
        break;
      case PullReader::Kind::End: {
        if (stack.empty() || open_names.back() != event.name) return roots;
        // The element leaves the stack before attach runs, because attach takes the top of the
        // stack as the parent.
        XmlElement done = std::move(stack.back());
        stack.pop_back();
        open_names.pop_back();
        attach(std::move(done));
        break;
      }
      case PullReader::Kind::Text:
        // Each run of text is decoded separately, so a bad reference before a child element leaves
        // the text after that child unaffected.
        if (!stack.empty()) stack.back().text += decode_or_raw(event.text);
        break;
      case PullReader::Kind::CData:
        // No references are decoded here: "&amp;" inside CDATA stays five characters.
        if (!stack.empty()) stack.back().text += utf8_sanitize(event.text);
        break;
      case PullReader::Kind::Skip:
        break;
      case PullReader::Kind::Eof:
      case PullReader::Kind::Error:
        return roots;
    }
  }
}

std::vector<const XmlElement*> XmlElement::find_all(std::string_view wanted) const {
  std::vector<const XmlElement*> found;
  // Pre-order without recursion: a stack of elements still to visit.
  std::vector<const XmlElement*> pending{this};
  while (!pending.empty()) {
    const XmlElement* element = pending.back();
    pending.pop_back();
    if (ascii_iequals(element->name, wanted)) found.push_back(element);
    // Children are pushed last to first, so the first child is popped next and its whole subtree
    // is visited before its sibling.
    for (auto it = element->children.rbegin(); it != element->children.rend(); ++it) pending.push_back(&*it);
  }
  return found;
}

// The view points into the stored value. An attribute present with an empty value gives an empty
// view, not nullopt.
std::optional<std::string_view> XmlElement::attr(std::string_view wanted) const {
  for (const auto& [name, value] : attributes)
    if (ascii_iequals(name, wanted)) return value;
  return std::nullopt;
}

const XmlElement* XmlElement::child(std::string_view wanted) const {
  for (const auto& c : children)
    if (ascii_iequals(c.name, wanted)) return &c;
  return nullptr;
}

std::vector<const XmlElement*> xml_find_all_in(const std::vector<XmlElement>& elements, std::string_view name) {
  std::vector<const XmlElement*> found;
  for (const auto& element : elements) {
    auto part = element.find_all(name);
    found.insert(found.end(), part.begin(), part.end());
  }
  return found;
}

// Each input character is looked at once, so entities written here are not escaped again, while an
// "&amp;" already in the input becomes "&amp;amp;".
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qx

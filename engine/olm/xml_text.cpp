/*
 * Produces the text of OLM records: cleaning and escaping of values, date formatting, and a small
 * builder that appends indented elements to one buffer. Values given to text() and empty() are
 * first stripped of what XML cannot carry and then escaped, whereas element names and raw() text
 * go in unchanged. The caller pairs each open() with a close() and ends with finish(), which takes
 * the buffer out of the builder.
 */
#include "engine/olm/xml_text.h"

#include <cstdio>

#include "engine/common/civil_date.h"

namespace qx {

std::string strip_xml_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // 0xC0 and 0xC1 could only start over-long forms, and 0xF5 and above would pass U+10FFFF, so
    // neither range counts as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      ++i;  // not a lead byte
      continue;
    }
    // A sequence cut off by the end of the text loses only its lead byte here; the bytes after it
    // are then judged on their own.
    if (i + len > n) {
      ++i;
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (ok) {
      // Bytes E0 80 80 decode to 0, below the 0x800 that needs three bytes, so they are over-long;
      // F4 90 80 80 gives 0x110000, past the last code point.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) ok = false;
      if (cp >= 0xD800 && cp <= 0xDFFF) ok = false;
    }
    if (!ok) {
      // Skipping one byte rather than the whole length keeps good text after a broken lead: E2 41
      // still yields "A".
      ++i;
      continue;
    }
    // These two are valid UTF-8, so the whole sequence is skipped rather than a single byte.
    if (cp != 0xFFFE && cp != 0xFFFF) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// Element text needs only "&", "<" and ">" escaped; attribute values the
// quotes as well.
std::string xml_escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) out += "&quot;";
        else out.push_back(c);
        break;
      case '\'':
        if (quotes) out += "&apos;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string xml_escape_text(std::string_view text) { return xml_escape(text, false); }

std::string xml_escape_attr(std::string_view text) { return xml_escape(text, true); }

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and is valid only as long as that is; text of nothing
// but white space gives an empty view.
std::string_view trim_c_space(std::string_view s) {
  while (!s.empty() && is_c_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_c_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string olm_date_text(const DateTime& when) {
  // Floor division keeps the seconds in 0..86399 before 1970 as well: -1 gives day -1 and second
  // 86399, hence 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(when.unix_seconds, 86400);
  const std::int64_t secs = when.unix_seconds - days * 86400;
  const CivilDate d = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(d.year), d.month, d.day,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

XmlTextBuilder::XmlTextBuilder(std::string_view root) {
  buffer_ += '<';
  buffer_ += root;
  buffer_ += ">\n";
}

void XmlTextBuilder::indent(std::size_t depth) { buffer_.append(2 * depth, ' '); }

void XmlTextBuilder::open(std::string_view name) {
  indent(depth_);
  buffer_ += '<';
  buffer_ += name;
  buffer_ += ">\n";
  ++depth_;
}

void XmlTextBuilder::close(std::string_view name) {
  // depth_ is unsigned; without the guard a surplus close would wrap it and ask for an enormous
  // indent.
  if (depth_ > 0) --depth_;
  indent(depth_);
  buffer_ += "</";
  buffer_ += name;
  buffer_ += ">\n";
}

void XmlTextBuilder::text(std::string_view name, std::string_view value) {
  indent(depth_);
  buffer_ += '<';
  buffer_ += name;
  buffer_ += '>';
  buffer_ += xml_escape_text(strip_xml_control_chars(value));
  buffer_ += "</";
  buffer_ += name;
  buffer_ += ">\n";
}

std::string xml_empty_element(std::size_t depth, std::string_view name,
                              const std::vector<std::pair<std::string_view, std::string>>& attributes) {
  std::string out(2 * depth, ' ');
  out += '<';
  out += name;
  for (const auto& [key, value] : attributes) {
    out += ' ';
    out += key;
    out += "=\"";
    out += xml_escape_attr(strip_xml_control_chars(value));
    out += '"';
  }
  out += " />\n";
  return out;
}

void XmlTextBuilder::empty(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& attributes) {
  buffer_ += xml_empty_element(depth_, name, attributes);
}

// Leaves no line end after the root's closing tag. The buffer is moved out, so the builder is
// spent afterwards.
std::string XmlTextBuilder::finish(std::string_view root) {
  buffer_ += "</";
  buffer_ += root;
  buffer_ += '>';
  return std::move(buffer_);
}

}  // namespace qx

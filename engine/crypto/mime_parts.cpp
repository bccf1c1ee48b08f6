/*
 * Takes MIME text apart: headers from body, a multipart body into its parts, and a body out of its
 * transfer encoding. split_mime_entity comes first, and the headers it collects answer the later
 * questions about content type and encoding. The boundary parameter read from them can be handed
 * to split_multipart_body, whose parts can go through split_mime_entity in turn. Those parts are
 * views into the body passed in, which must outlive them. Parsing skips or keeps what it cannot
 * read; only base64 decoding reports an error.
 */
#include "engine/crypto/mime_parts.h"

#include <algorithm>
#include <array>

#include "engine/common/text_util.h"

namespace qx {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits into physical lines without their line ends.
std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A line feed at the very end adds no empty line after it.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// "=E9" becomes the byte 0xE9, and "=" before a line end joins the two lines.
std::vector<std::uint8_t> decode_quoted_printable(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Decoding never makes the text longer, so this one allocation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '=') {
      out.push_back(static_cast<std::uint8_t>(c));
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') {  // soft line break
      i += 1;
    } else if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<std::uint8_t>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      // Only the "=" is written; the characters after it get their own turns, so "=ZZ" comes out
      // unchanged.
      out.push_back('=');
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> unfold_header_lines(std::string_view header_text) {
  std::vector<std::string> fields;
  for (std::string_view line : physical_lines(header_text)) {
    // A line with leading blanks continues the field before it. With no field yet, it becomes an
    // entry of its own, since back() needs one to exist.
    if (!line.empty() && is_blank(line.front()) && !fields.empty()) {
      std::size_t skip = 0;
      while (skip < line.size() && is_blank(line[skip])) ++skip;
      // The line break and the indent shrink to one blank: "a: b" followed by a tab and "c" gives
      // "a: b c".
      fields.back() += ' ';
      fields.back() += line.substr(skip);
    } else {
      fields.emplace_back(line);
    }
  }
  return fields;
}

// The first field with the name wins, in any ASCII case. The pointer refers into headers and is
// invalid once that list changes; null means there is no such field, which differs from an empty
// value.
const std::string* MimeEntity::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (ascii_iequals(field, name)) return &value;
  }
  return nullptr;
}

std::string MimeEntity::content_type() const {
  const std::string* value = header("Content-Type");
  if (value == nullptr) return "text/plain";
  std::string_view text = *value;
  // Without a ";" find returns npos, and substr then takes the whole value. "Text/HTML; charset=x"
  // gives "text/html".
  text = trim(text.substr(0, text.find(';')));
  return text.empty() ? std::string("text/plain") : ascii_lowercase(text);
}

// Walks the parameters from ";" to ";" and returns the first with this name. An absent parameter
// and an empty one both give an empty string.
std::string MimeEntity::content_type_parameter(std::string_view name) const {
  const std::string* value = header("Content-Type");
  if (value == nullptr) return {};
  std::string_view text = *value;
  std::size_t pos = text.find(';');
  while (pos != std::string_view::npos) {
    text.remove_prefix(pos + 1);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return {};
    std::string_view key = trim(text.substr(0, equals));
    std::string_view rest = text.substr(equals + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::string parameter;
    std::size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        parameter += rest[i];
      }
      // Counts the closing quote too; the minimum covers a value whose closing quote is absent.
      consumed = std::min(rest.size(), i + 1);
    } else {
      // npos is the largest size, so the minimum turns "no further separator" into the rest of the
      // text.
      consumed = std::min(rest.find(';'), rest.size());
      parameter = std::string(trim(rest.substr(0, consumed)));
    }
    if (ascii_iequals(key, name)) return parameter;
    // The next separator is looked for behind the value, so a ";" inside quotes, as in
    // boundary="a;b", does not split it.
    text = rest.substr(consumed);
    pos = text.find(';');
  }
  return {};
}

MimeEntity split_mime_entity(std::string_view text) {
  MimeEntity entity;
  std::size_t header_end = std::string_view::npos;
  // Stays at the end if no empty line is found: the whole text is then headers and the body is
  // empty.
  std::size_t body_start = text.size();
  // Text that opens with an empty line has no headers at all, a case the loop below cannot see
  // because it looks for a line feed before the empty line.
  if (text.starts_with("\r\n")) {
    header_end = 0;
    body_start = 2;
  } else if (text.starts_with("\n")) {
    header_end = 0;
    body_start = 1;
  } else {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '\n') continue;
      if (text[i + 1] == '\n') {
        // The header part keeps its last line feed, which the line splitter drops. In "A: b", LF,
        // LF, "hi" the first line feed is at 4, so headers end at 5 and the body starts at 6.
        header_end = i + 1;
        body_start = i + 2;
        break;
      }
      if (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') {
        header_end = i + 1;
        body_start = i + 3;
        break;
      }
    }
  }
  std::string_view header_text = header_end == std::string_view::npos ? text : text.substr(0, header_end);
  entity.body = body_start <= text.size() ? text.substr(body_start) : std::string_view();
  for (const std::string& field : unfold_header_lines(header_text)) {
    std::size_t colon = field.find(':');
    // Lines without a colon, or with nothing before it, name no field and are left out.
    if (colon == std::string::npos || colon == 0) continue;
    entity.headers.emplace_back(std::string(trim(std::string_view(field).substr(0, colon))),
                                std::string(trim(std::string_view(field).substr(colon + 1))));
  }
  return entity;
}

std::vector<std::string_view> split_multipart_body(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  // An empty boundary would make each line that starts with "--" a delimiter.
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + std::string(boundary);
  // Positions of delimiter lines: at the start of the body or right after a
  // line feed, followed by optional blanks and the line end (or "--").
  std::size_t part_start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t found = body.find(delimiter, pos);
    if (found == std::string_view::npos) break;
    bool at_line_start = found == 0 || body[found - 1] == '\n';
    std::size_t after = found + delimiter.size();
    bool closing = body.substr(after, 2) == "--";
    std::size_t line_end = body.find('\n', after);
    if (!at_line_start) {
      // A match inside a line is ordinary content; the search resumes one byte further on.
      pos = found + 1;
      continue;
    }
    // npos means no delimiter line has been seen yet, so text before the first one is not taken as
    // a part.
    if (part_start != std::string_view::npos) {
      // The line break before the delimiter belongs to the delimiter.
      std::size_t end = found == 0 ? 0 : found - 1;
      if (end > part_start && body[end - 1] == '\r') --end;
      // When one delimiter line directly follows another, end lies one before part_start. The test
      // then gives length zero where the unsigned subtraction would wrap.
      parts.push_back(body.substr(part_start, end >= part_start ? end - part_start : 0));
    }
    // What follows the closing delimiter is ignored.
    if (closing || line_end == std::string_view::npos) return parts;
    part_start = line_end + 1;
    pos = part_start;
  }
  return parts;
}

// Each character adds six bits and a byte is taken out as soon as eight are there. "TWE=" gives 18
// bits: the bytes 4D 61, with two bits left over and dropped.
Result<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  int padding = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = base64_value(c);
    // Once a "=" has been seen, only more padding or white space may follow.
    if (value < 0 || padding > 0) return fail(EngineError::invalid_data("Invalid base64 text"));
    // Old bits fall off the top of the unsigned accumulator; only the lowest few, counted by bits,
    // still matter.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // Six bits left over mean a single stray character, as in "TWFuT", too little for a byte. Absent
  // padding is accepted, so "TWE" decodes like "TWE=".
  if (bits >= 6 || padding > 2) return fail(EngineError::invalid_data("Invalid base64 text"));
  return out;
}

Result<std::vector<std::uint8_t>> decode_transfer_encoding(const MimeEntity& entity) {
  const std::string* encoding = entity.header("Content-Transfer-Encoding");
  std::string name = encoding != nullptr ? ascii_lowercase(trim(*encoding)) : std::string();
  if (name == "base64") return decode_base64_lenient(entity.body);
  if (name == "quoted-printable") return decode_quoted_printable(entity.body);
  // With no encoding header, or any other name in it, the body bytes are copied unchanged.
  return std::vector<std::uint8_t>(entity.body.begin(), entity.body.end());
}

// A lone CR, a lone LF and a CR LF pair each become one CR LF, so text already in that form comes
// back the same.
std::string canonicalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of a pair, which would otherwise produce a second line end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qx

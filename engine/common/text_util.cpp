/*
 * Walks UTF-8 one character at a time and builds validation, trimming, counting and cutting on
 * that walk. utf8_next does the decoding for all of these and moves forward by at least one byte
 * per call, which is what ends their loops. Functions that return a string_view give a slice of
 * the caller's buffer, valid only as long as that buffer is. The ASCII case helpers work on single
 * bytes and leave bytes from 0x80 up alone, so they do not disturb multi-byte characters.
 */
#include "engine/common/text_util.h"

#include <cstdio>

namespace qx {

// The lead byte gives the length, the first value bits and the smallest value that needs this
// length; each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
// 0x20AC.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
  // Plain char may be signed, so bytes from 0x80 up must be made unsigned before they are
  // compared.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only begin overlong forms, and leads above F4 only values beyond U+10FFFF, so
  // these fall through to the malformed case, as does a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // Checked before any continuation byte is read, which keeps the loop below inside the text.
  if (text.size() - pos < length) {
    ++pos;
    return kReplacementChar;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      // Only the lead is consumed, so the byte that broke the sequence is decoded again as a start
      // of its own: E2 41 42 gives U+FFFD, "A", "B".
      ++pos;
      return kReplacementChar;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the minimum 0x800, and
  // ED A0 80 to the surrogate 0xD800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += length;
  return value;
}

void utf8_append(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so U+FFFD is written by the three-byte branch.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The decoder gives U+FFFD for a malformed byte and advances by one; a real
// U+FFFD is three bytes. So a one-byte step that yields U+FFFD marks bad input.
bool step_is_malformed(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const char32_t c = utf8_next(text, pos);
  return c == kReplacementChar && pos - start == 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (step_is_malformed(text, pos)) return false;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // A malformed byte grows from one byte to three, so the extra room covers four of them before
  // the string must grow again.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) utf8_append(out, utf8_next(text, pos));
  return out;
}

bool is_unicode_white_space(char32_t c) {
  // Controls such as 0x1F are not white space; only tab to carriage return and the blank are.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just outside this range and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_text_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = utf8_next(text, next);
    if (!is_unicode_white_space(c)) break;
    // Moves only after the character is known to be white space, so the first other character
    // stays in the result.
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_text_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding from the guessed start must land exactly on the end. For "A" followed by a stray
    // 0x80 the step back reaches "A", decoding stops one byte early, and the tail is kept.
    std::size_t probe = start;
    const char32_t c = utf8_next(text, probe);
    if (probe != end) {
      // The bytes before `end` are not one whole character: a malformed tail.
      break;
    }
    if (!is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_text(std::string_view text) { return trim_text_end(trim_text_start(text)); }

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    utf8_next(text, pos);
    ++count;
  }
  return count;
}

// For "hé" and a count of 2 the result is 3, since "é" takes two bytes.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) utf8_next(text, pos);
  return pos;
}

std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    utf8_next(text, next);
    // The character that would cross the limit is left out whole: "hé" cut to 2 bytes gives "h".
    if (next > max_bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

std::string one_line_text(std::string_view text, std::size_t max_bytes) {
  // Made valid first, so the byte loop below can pass every byte from 0x80 up through unchanged.
  const std::string valid = utf8_sanitize(text);
  std::string out;
  bool blank = false;
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      blank = true;
      continue;
    }
    // A pending run of controls turns into a blank only between visible text and only if no blank
    // is there already: "a", CR, LF, " b" becomes "a b".
    if (blank && c != ' ' && !out.empty() && out.back() != ' ') out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  std::string trimmed(trim_text(out));
  if (trimmed.size() <= max_bytes) return trimmed;
  // Three bytes are held back for the dots, so a limit of 300 leaves 297 for text. Trimming again
  // avoids a blank before the dots.
  std::string cut(trim_text_end(utf8_cut_bytes(trimmed, max_bytes > 3 ? max_bytes - 3 : 0)));
  return cut + "...";
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string hex_number(std::uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Compacts the string in place; the write index never passes the read index, so no unread byte is
// overwritten.
void remove_control_chars(std::string& text) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) continue;
    // C1 controls are encoded as C2 followed by 80 to 9F, and both bytes must go together. C2 A0,
    // the no-break space, stays.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    text[kept++] = text[i];
  }
  text.resize(kept);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty search text would match at every position without moving forward, so the loop would
  // not end.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qx

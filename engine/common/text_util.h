// UTF-8 walking, Unicode white space and ASCII case helpers shared by the
// text conversions.
//
// Texts are UTF-8 held in std::string. Text that comes from archives is not
// always well formed: every helper here treats a malformed byte as one
// character of its own (decoded as U+FFFD) and never reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character that starts at `pos` and advances `pos` past it. A
// malformed or truncated sequence, an overlong form, a surrogate or a value
// above U+10FFFF yields U+FFFD and advances by one byte. `pos` must be
// below text.size().
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (U+FFFD for surrogates and values beyond
// U+10FFFF).
void utf8_append(std::string& out, char32_t c);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates
// or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with every malformed sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes Unicode white space from both ends. Malformed bytes at an end are
// not white space and stay.
std::string_view trim_text(std::string_view text);
std::string_view trim_text_start(std::string_view text);
std::string_view trim_text_end(std::string_view text);

// True when the text is empty or white space only.
inline bool is_blank_text(std::string_view text) { return trim_text(text).empty(); }

// Number of characters (each malformed byte counts as one).
std::size_t utf8_length(std::string_view text);

// Byte length of the first `count` characters (the whole text when it is
// shorter).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

// A text from the other end of a connection, fit for one message line:
// valid UTF-8, every run of control characters (CR, LF and NUL included)
// one blank, trimmed, and cut to at most `max_bytes` bytes on a character
// boundary, "..." marking the cut.
std::string one_line_text(std::string_view text, std::size_t max_bytes = 300);

// ASCII letters changed, every other byte kept.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// "0x" and the value in lowercase hexadecimal digits, as messages name ids
// and offsets.
std::string hex_number(std::uint64_t value);

// The value of a hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes the control characters a text must not show: C0 controls but
// tab, line feed and carriage return, U+007F and the C1 controls
// (U+0080-U+009F). Malformed bytes stay.
void remove_control_chars(std::string& text);

// Replaces every occurrence of `from` (not empty) by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace qx

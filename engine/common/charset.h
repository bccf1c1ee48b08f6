// Stored bytes to text: 8-bit strings in a Windows code page, UTF-16
// strings, HTML bodies and decompressed RTF.
//
// Every decoder here is total: it never fails, and what cannot be decoded
// becomes U+FFFD (or "?" for the ASCII decoder). Results are UTF-8.
// Encodings are named by their WHATWG Encoding Standard names
// ("windows-1252", "Shift_JIS", "UTF-8", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx {

// A WHATWG encoding, by its canonical name (static storage).
using Encoding = std::string_view;

enum class TextDecodingKind : std::uint8_t {
  Ascii,    // bytes below 0x80 as they are, others "?"
  Utf8,     // WHATWG UTF-8 decode without BOM handling
  Utf16Le,  // decode_utf16 with an odd last byte reported as U+FFFD
  Utf16Be,  // decode_utf16be
  Named,    // WHATWG decode of `encoding` (a leading BOM overrides it)
};

struct TextDecoding {
  TextDecodingKind kind = TextDecodingKind::Utf8;
  Encoding encoding{};  // only for Named

  static TextDecoding named(Encoding encoding) { return {TextDecodingKind::Named, encoding}; }
  friend bool operator==(const TextDecoding&, const TextDecoding&) = default;
};

// A PT_STRING8 value: trailing NULs dropped; BOM-marked or valid UTF-8 is
// read as UTF-8; otherwise the code page (when present and > 0) or
// windows-1252.
std::string decode_8bit_text(std::span<const std::uint8_t> bytes, std::optional<std::int32_t> code_page = std::nullopt);

// A PT_UNICODE value (UTF-16LE): an odd last byte is ignored, trailing
// U+0000 characters are removed.
std::string decode_utf16le_text(std::span<const std::uint8_t> bytes);

// UTF-16LE; unpaired surrogates become U+FFFD; an odd last byte appends
// U+FFFD unless ignore_odd_byte.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool ignore_odd_byte);
// UTF-16BE; an odd last byte appends U+FFFD.
std::string decode_utf16be(std::span<const std::uint8_t> bytes);

// An HTML body: BOM, then a charset label in the first 4096 bytes, then the
// code page, then UTF-8 or windows-1252. Meta charset declarations of the
// result are rewritten to utf-8.
std::string decode_html_body(std::span<const std::uint8_t> bytes, std::optional<std::int32_t> code_page = std::nullopt);

// Decompressed RTF: \ansicpg in the first 1024 bytes, else UTF-8 or
// windows-1252.
std::string decode_rtf_text(std::span<const std::uint8_t> bytes);

// WHATWG label lookup, plus "cpNNN"/"CPNNN" and "windows-NNN"/"WINDOWS-NNN"
// through codepage_to_encoding; "ascii" and "us-ascii" give windows-1252.
std::optional<Encoding> encoding_for_label(std::string_view label);
// The fixed table of Windows code pages this system knows.
std::optional<Encoding> codepage_to_encoding(std::uint32_t code_page);

std::optional<TextDecoding> decoding_for_code_page(std::uint32_t code_page);
std::optional<TextDecoding> decoding_for_label(std::string_view label);

std::string decode_with_encoding(const TextDecoding& decoding, std::span<const std::uint8_t> bytes);

// One character per byte; bytes of 0x80 and above become "?".
std::string ascii_lossy_string(std::span<const std::uint8_t> bytes);

// Rewrites the charset named by every <meta ... charset=...> to utf-8.
std::string rewrite_meta_charset(std::string_view html);

// True when every non-ASCII byte starts a complete, structurally valid
// UTF-8 sequence (lead C2-F4 and the right number of continuation bytes).
bool looks_like_utf8(std::span<const std::uint8_t> bytes);

// Removes Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// True when the UTF-8 text is empty or only Unicode White_Space, the same
// as trim_unicode_space(text).empty(), without walking past the first
// character that is not a space.
bool is_unicode_blank(std::string_view text);

// The same memory seen as bytes, or as characters.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace qx

/*
 * Packs a node id and store key into a 24-byte EntryID and reads them back from text. Building
 * reorders the GUID, places both values at fixed offsets and may encode the result as base64.
 * Parsing picks base64 or hexadecimal from the key's shape, then reads the same offsets. The hex
 * decoder reports what is wrong, while the key parser turns a failure into no value.
 */
#include "engine/common/entry_id.h"

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/text_util.h"

namespace qx {

namespace {

// Byte i of the Windows layout is byte kWindowsOrder[i] of the RFC order
// (the same permutation maps back).
constexpr int kWindowsOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

EngineError bad_hex(std::string_view what) { return EngineError::invalid_data("Invalid EntryID hex: " + std::string(what)); }

}  // namespace

std::array<std::uint8_t, 16> guid_to_windows_layout(const Guid& guid) {
  std::array<std::uint8_t, 16> out{};
  // Leading bytes 00 11 22 33 44 55 66 77 become 33 22 11 00 55 44 77 66; the last eight keep
  // their places.
  for (int i = 0; i < 16; ++i) out[i] = guid.bytes[kWindowsOrder[i]];
  return out;
}

Guid guid_from_windows_layout(std::span<const std::uint8_t, 16> bytes) {
  Guid guid;
  for (int i = 0; i < 16; ++i) guid.bytes[kWindowsOrder[i]] = bytes[i];
  return guid;
}

std::array<std::uint8_t, kEntryIdSize> build_entry_id(std::uint32_t nid, const Guid& store_key) {
  // The zero fill supplies the four flag bytes, which nothing below writes.
  std::array<std::uint8_t, kEntryIdSize> out{};
  const auto key = guid_to_windows_layout(store_key);
  std::copy(key.begin(), key.end(), out.begin() + 4);
  store_le<std::uint32_t>(out.data() + 20, nid);
  return out;
}

std::string entry_id_base64(std::uint32_t nid, const Guid& store_key) {
  return base64_encode(build_entry_id(nid, store_key));
}

Result<Binary> parse_entry_id_hex(std::string_view text) {
  // Positions in error messages count from the trimmed text, not from the caller's.
  text = trim_unicode_space(text);
  // An even length keeps text[i + 1] in range below. Empty text passes and gives no bytes.
  if (text.size() % 2 != 0) return fail(bad_hex("Odd number of digits"));
  Binary out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    // The size of the text stands for "both digits valid"; if both are bad, the first is reported.
    const std::size_t bad = high < 0 ? i : (low < 0 ? i + 1 : text.size());
    if (bad != text.size())
      return fail(bad_hex("Invalid character '" + std::string(1, text[bad]) + "' at position " + std::to_string(bad)));
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::optional<ParsedEntryId> parse_entry_id_nid(std::string_view key) {
  key = trim_unicode_space(key);
  if (key.empty()) return std::nullopt;
  const std::size_t n = key.size();
  auto from_hex = [&]() -> std::optional<Binary> {
    auto bytes = parse_entry_id_hex(key);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };

  std::optional<Binary> bytes;
  const bool base64_like = n == 32 || n == 44 || key.back() == '=' || key.find_first_of("+/") != std::string_view::npos;
  if (base64_like) bytes = base64_decode(key);
  // Hex digits are also base64 characters, so 48 of them could decode as 36 wrong bytes;
  // hexadecimal must come first here.
  if (!bytes && n >= 48 && n % 2 == 0) bytes = from_hex();
  if (!bytes) {
    bytes = base64_decode(key);
    if (!bytes && n % 2 == 0) bytes = from_hex();
  }
  // Needed before the fixed-offset reads, which reach up to byte 23.
  if (!bytes || bytes->size() < kEntryIdSize) return std::nullopt;

  ParsedEntryId parsed;
  parsed.nid = load_le<std::uint32_t>(bytes->data() + 20);
  parsed.store_key = guid_from_windows_layout(std::span<const std::uint8_t, 16>(bytes->data() + 4, 16));
  return parsed;
}

}  // namespace qx

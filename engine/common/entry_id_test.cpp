/*
 * Checks the EntryID byte layout, the text forms a key may take and the errors of the hex decoder.
 * Most tests build an id from one fixed key and node id, encode it, and expect the parser to
 * return the same pair.
 */
#include "engine/common/entry_id.h"

#include <gtest/gtest.h>

#include "engine/common/base64.h"
#include "engine/common/binary_reader.h"

namespace qx {
namespace {

// All 16 bytes differ, so a byte put in the wrong place shows up.
const Guid kKey{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

std::string hex_of(std::span<const std::uint8_t> bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  for (auto b : bytes) {
    out += (upper ? kUpper : kLower)[b >> 4];
    out += (upper ? kUpper : kLower)[b & 15];
  }
  return out;
}

TEST(EntryId, BuildLaysOutFlagsKeyAndNid) {
  const auto id = build_entry_id(0x2224, kKey);
  const std::array<std::uint8_t, 24> expected = {0x00, 0x00, 0x00, 0x00, 0x33, 0x22, 0x11, 0x00,
                                                 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB,
                                                 0xCC, 0xDD, 0xEE, 0xFF, 0x24, 0x22, 0x00, 0x00};
  EXPECT_EQ(id, expected);
  // 24 bytes are eight groups of three, giving 8 * 4 = 32 characters without padding.
  EXPECT_EQ(entry_id_base64(0x2224, kKey).size(), 32u);
}

TEST(EntryId, ParsesEveryTextForm) {
  const auto id = build_entry_id(0x2224, kKey);
  const ParsedEntryId want{0x2224, kKey};
  for (const std::string& key : {base64_encode(id), hex_of(id, true), hex_of(id, false), "  " + base64_encode(id) + "\t",
                                 " " + hex_of(id, false) + " "})
    EXPECT_EQ(parse_entry_id_nid(key), want) << key;

  // Non-zero flag bytes and bytes after the 24th are not looked at.
  Binary longer(id.begin(), id.end());
  longer[0] = 0x01;
  // Now 27 bytes, or 36 base64 characters: neither the length nor a trailing "=" marks the key as
  // base64.
  longer.insert(longer.end(), {0xDE, 0xAD, 0xBE});
  EXPECT_EQ(parse_entry_id_nid(base64_encode(longer)), want);
}

TEST(EntryId, ShortOrUndecodableKeysNameNothing) {
  const auto id = build_entry_id(0x2224, kKey);
  const std::string hex = hex_of(id, true);
  // 46 digits hold only 23 bytes, one too few, and 49 characters are odd, so hexadecimal is not
  // tried. Base64 must refuse both lengths for this to hold.
  for (const std::string& key : {std::string(), std::string("   "), hex.substr(0, 46), hex + "0", std::string("not a key!")})
    EXPECT_FALSE(parse_entry_id_nid(key).has_value()) << key;
}

TEST(EntryId, LongPlainKeyThatIsNotHexIsReadAsBase64) {
  // 48 letters and digits: not hexadecimal, valid base64 of 36 bytes.
  const std::string key = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";
  ASSERT_EQ(key.size(), 48u);
  const auto bytes = base64_decode(key);
  ASSERT_TRUE(bytes && bytes->size() == 36);
  // Hexadecimal is tried first and fails on the "Q", then base64 supplies the bytes.
  const auto parsed = parse_entry_id_nid(key);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->nid, load_le<std::uint32_t>(bytes->data() + 20));
}

TEST(EntryId, HexErrors) {
  auto odd = parse_entry_id_hex("abc");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().render(), "invalid data or format: Invalid EntryID hex: Odd number of digits");
  // The position is zero-based: "0" is a valid high digit, so the bad one is at 1.
  auto bad = parse_entry_id_hex("0g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "Invalid EntryID hex: Invalid character 'g' at position 1");
  EXPECT_EQ(parse_entry_id_hex(" 0A ").value(), Binary{0x0A});
}

}  // namespace
}  // namespace qx

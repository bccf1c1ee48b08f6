/*
 * Turns directory entries into their 128-byte stored form and defines the order of siblings. Names
 * arrive as UTF-8 and pass through ICU, because both the length limit and the ordering count
 * UTF-16 code units. Numbers are written byte by byte, lowest first, so the result does not depend
 * on the host's byte order.
 */
#include "engine/cfb/entry.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

icu::UnicodeString utf16(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

bool cfb_name_order(std::string_view a, std::string_view b) {
  icu::UnicodeString ua = utf16(a);
  icu::UnicodeString ub = utf16(b);
  // Length decides before content, so "b" sorts ahead of "aa".
  if (ua.length() != ub.length()) return ua.length() < ub.length();
  std::string upper_a;
  std::string upper_b;
  ua.toUpper(icu::Locale::getRoot()).toUTF8String(upper_a);
  ub.toUpper(icu::Locale::getRoot()).toUTF8String(upper_b);
  return std::lexicographical_compare(upper_a.begin(), upper_a.end(), upper_b.begin(), upper_b.end(),
                                      [](char x, char y) {
                                        // Plain char may be signed, which would put bytes from
                                        // 0x80 up ahead of ASCII.
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

void encode_cfb_entry(const CfbDirEntry& entry, std::span<std::uint8_t, kCfbEntrySize> out) {
  std::uint8_t* p = out.data();
  // The fields not written below rely on this fill, as does the name's terminator.
  std::memset(p, 0, kCfbEntrySize);
  icu::UnicodeString name = utf16(entry.name);
  std::int32_t units = std::min<std::int32_t>(name.length(), 31);
  // Never leave half a surrogate pair at the cut.
  if (units == 31 && name.length() > 31 && U16_IS_LEAD(name.charAt(30))) units = 30;
  for (std::int32_t i = 0; i < units; ++i) put_u16(p + 2 * i, name.charAt(i));
  // A 40-unit name is cut to 31 units and stores 64; cut to 30 at a surrogate pair, it stores 62.
  put_u16(p + 64, static_cast<std::uint16_t>(2 * units + 2));
  p[66] = static_cast<std::uint8_t>(entry.object_type);
  p[67] = entry.colour;
  put_u32(p + 68, entry.left_sibling);
  put_u32(p + 72, entry.right_sibling);
  put_u32(p + 76, entry.child);
  std::memcpy(p + 80, entry.clsid.data(), entry.clsid.size());
  put_u32(p + 116, entry.start_sector);
  put_u64(p + 120, entry.size);
}

void encode_free_cfb_entry(std::span<std::uint8_t, kCfbEntrySize> out) {
  std::memset(out.data(), 0, kCfbEntrySize);
  put_u32(out.data() + 68, kCfbNoStream);
  put_u32(out.data() + 72, kCfbNoStream);
  put_u32(out.data() + 76, kCfbNoStream);
}

}  // namespace qx

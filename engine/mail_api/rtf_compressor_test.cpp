#include "engine/mail_api/rtf_compressor.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qx {
namespace {

using B = std::vector<std::uint8_t>;

B bytes(std::string_view s) { return B(s.begin(), s.end()); }

B header(std::uint32_t comp_size, std::uint32_t raw_size, std::uint32_t type) {
  B out(16);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(comp_size >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(raw_size >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(type >> (8 * i));
  }
  return out;
}

// The bytes decompress_rtf gives, as a string to compare.
std::string expanded(const B& value) {
  const B out = decompress_rtf(value);
  return std::string(out.begin(), out.end());
}

B cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CompressedRtf, WrapsUncompressedWithChecksum) {
  EXPECT_EQ(wrap_rtf_uncompressed(bytes("abc")),
            (B{0x0F, 0, 0, 0, 0x03, 0, 0, 0, 0x4D, 0x45, 0x4C, 0x41, 0xD0, 0x98, 0x65, 0xCA, 'a', 'b', 'c'}));
  EXPECT_EQ(expanded(wrap_rtf_uncompressed(bytes("abc"))), "abc");
  EXPECT_TRUE(wrap_rtf_uncompressed({}).empty());
  EXPECT_EQ(expanded({}), "");
}

TEST(CompressedRtf, DecompressesStreamOfAConformingCompressor) {
  // A published example: "{\rtf1 WXYZWXYZWXYZWXYZWXYZ}" compressed with
  // back references into the bytes being produced.
  const B value = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 'L',  'Z',  'F',  'u',  0xe2, 0xd4,
                   0x4b, 0x51, 0x41, 0x00, 0x04, 0x20, 'W',  'X',  'Y',  'Z',  0x0d, 0x6e, 0x7d, 0x01,
                   0x0e, 0xb0};
  EXPECT_EQ(expanded(value), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
}

TEST(CompressedRtf, LzfuEdgeCases) {
  const std::uint32_t lzfu = kRtfCompressed;
  // 15 bytes, and RAWSIZE 0, give nothing.
  EXPECT_EQ(expanded(B(15, 0)), "");
  EXPECT_EQ(expanded(cat(header(20, 0, lzfu), B{0x00, 'a', 'b'})), "");
  // Control 0x00: eight literals.
  EXPECT_EQ(expanded(cat(header(0, 100, lzfu), cat(B{0x00}, bytes("abcdefgh")))), "abcdefgh");
  // After one literal the write position is 208 (0x0D0): a reference there ends the stream.
  EXPECT_EQ(expanded(cat(header(0, 100, lzfu), B{0x02, 'x', 0x0D, 0x00, 'y', 'z'})), "x");
  // Offset one behind the write position, length 17: the last byte 17 more times.
  EXPECT_EQ(expanded(cat(header(0, 100, lzfu), B{0x02, 'q', 0x0C, 0xFF})), std::string(18, 'q'));
  // RAWSIZE caps the output, also inside a reference.
  EXPECT_EQ(expanded(cat(header(0, 5, lzfu), B{0x02, 'q', 0x0C, 0xFF})), std::string(5, 'q'));
  // A reference cut after its first byte ends with what was decoded.
  EXPECT_EQ(expanded(cat(header(0, 100, lzfu), B{0x02, 'q', 0x0C})), "q");
  // The expanded bytes are RTF as stored: 8-bit bytes stay as they are,
  // whatever \ansicpg the document names.
  B cp1251 = cat(B{0x00}, bytes("\\ansicpg"));
  cp1251 = cat(cp1251, cat(B{0x00}, bytes("1251 \xE9zz")));
  EXPECT_EQ(expanded(cat(header(0, 100, lzfu), cp1251)), "\\ansicpg1251 \xE9zz");
}

TEST(CompressedRtf, UncompressedAndForeignValues) {
  const std::uint32_t mela = kRtfUncompressed;
  EXPECT_EQ(expanded(cat(header(0, 100, mela), bytes("{\\rtf1}"))), "{\\rtf1}");
  EXPECT_EQ(expanded(cat(header(0, 3, mela), bytes("{\\rtf1}"))), "{\\r");
  const std::string plain = "{\\rtf1\\ansi hello world}";
  EXPECT_EQ(expanded(bytes(plain)), plain);
  // Bytes that are not UTF-8 stay as stored on every path.
  using namespace std::string_view_literals;
  const B binary = bytes("{\\rtf1{\\pict\\bin3 \x89\xFF\x00}}"sv);
  EXPECT_EQ(decompress_rtf(cat(header(0, static_cast<std::uint32_t>(binary.size()), mela), binary)), binary);
  EXPECT_EQ(decompress_rtf(binary), binary);
}

}  // namespace
}  // namespace qx

#include "src/pst_commands/hex_view.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(HexView, RowLayout) {
  std::string twenty = "ABCDEFGHIJKLMNOPQRS\x01";
  std::string text = hex_rows(std::span(reinterpret_cast<const std::uint8_t*>(twenty.data()), twenty.size()));
  const std::string first =
      "00000000  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n";
  const std::string second =
      "00000010  51 52 53 01                                       |QRS.|\n";
  EXPECT_EQ(first.size(), 79u);
  EXPECT_EQ(text, first + second);
  EXPECT_EQ(hex_rows({}), "");
}

TEST(HexView, SourcesAndTotals) {
  const PropertyBag none;
  // Header and HTML: the source is the header, CRLF CRLF, then the stored HTML.
  HexView small = build_hex_view("From: a", "<p>x</p>", "ignored", none);
  EXPECT_EQ(small.total_bytes, 7u + 4u + 8u);
  EXPECT_FALSE(small.truncated);
  EXPECT_NE(small.text.find("|From: a....<p>x<|\n"), std::string::npos);
  EXPECT_NE(small.text.find("|/p>|\n"), std::string::npos);

  // A 70,000-byte header hides the body entirely but counts it.
  std::string header(70'000, 'h');
  HexView big = build_hex_view(header, "", "body text", none);
  EXPECT_EQ(big.total_bytes, 70'004u + 9u);
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.text.size(), 65'536u / 16 * 79);
  EXPECT_EQ(big.text.find("body"), std::string::npos);

  // A body that fills the rest of the view is cut at 64 KiB.
  std::string body(65'536, 'b');
  HexView cut = build_hex_view("H", "", body, none);
  EXPECT_EQ(cut.total_bytes, 1u + 4u + 65'536u);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text.size(), 65'536u / 16 * 79);
}

TEST(HexView, PropertyDumpWhenNothingElse) {
  PropertyBag bag;
  bag[0x0037001F] = {PropValue("Hi"), 0x0037001F};
  bag[0x0E070003] = {PropValue(std::int32_t{1}), 0x0E070003};  // adds only its tag
  HexView view = build_hex_view("", "", "", bag);
  EXPECT_EQ(view.total_bytes, 4u + 2u + 4u);
  EXPECT_EQ(view.text.substr(0, 40), "00000000  1F 00 37 00 48 69 03 00  07 0E");
  EXPECT_TRUE(build_hex_view("", "", "", {}).text.empty());
}

}  // namespace
}  // namespace qx

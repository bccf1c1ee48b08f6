#include "src/pst_commands/property_view.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(PropertyNames, TagAndTypeNames) {
  const std::pair<std::uint16_t, const char*> names[] = {
      {0x0037, "PR_SUBJECT"},      {0x0E07, "PR_MESSAGE_FLAGS"}, {0x0018, "PTAG_0x0018"},
      {0x7FFF, "PTAG_0x7FFF"},     {0x8000, "PTAG_NAMED_0x8000"}, {0x8083, "DISPID_EMAIL1_EMAIL_ADDRESS"},
      {0x0017, "PR_IMPORTANCE"},   {0x820E, "DISPID_APPOINTMENT_END_WHOLE"}, {0xFFFF, "PTAG_NAMED_0xFFFF"},
  };
  for (const auto& [id, name] : names) EXPECT_EQ(property_tag_name(id), name) << id;

  const std::pair<std::uint16_t, const char*> types[] = {
      {0x0003, "PT_LONG"}, {0x001F, "PT_UNICODE"}, {0x1102, "PT_MV_BINARY"}, {0x0000, "PT_UNSPECIFIED"},
      {0x0006, "PT_UNSPECIFIED"}, {0x0007, "PT_UNSPECIFIED"}, {0x1003, "PT_UNSPECIFIED"},
  };
  for (const auto& [type, name] : types) EXPECT_EQ(property_type_name(type), name) << type;
}

TEST(PropertyValueText, ByKind) {
  Guid guid;
  for (std::uint8_t i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  Binary thirty_two(32, 0xAB);
  Binary thirty_three(33, 0x01);
  const std::pair<PropValue, std::string> cases[] = {
      {PropValue(true), "true"},
      {PropValue(std::int16_t{-5}), "-5"},
      {PropValue(std::int32_t{255}), "255 (0x000000FF)"},
      {PropValue(std::int32_t{-1}), "-1 (0xFFFFFFFF)"},
      {PropValue(std::uint32_t{4'000'000'000u}), "4000000000 (0xEE6B2800)"},
      {PropValue(std::int64_t{-9'000'000'000}), "-9000000000"},
      {PropValue(2.5), "2.5"},
      {PropValue(3.0f), "3"},
      {PropValue(0.1), "0.1"},
      {PropValue(std::string("a\0b", 3)), "ab"},
      {PropValue(Binary{0x01, 0xFE}), "[2 bytes] 01 FE"},
      {PropValue(thirty_two), "[32 bytes]" + [] { std::string s; for (int i = 0; i < 32; ++i) s += " AB"; return s; }()},
      {PropValue(thirty_three), "[33 bytes]" + [] { std::string s; for (int i = 0; i < 32; ++i) s += " 01"; return s; }() + " ..."},
      {PropValue(DateTime{1'709'629'621, 0}), "2024-03-05T09:07:01+00:00"},
      {PropValue(guid), "00112233-4455-6677-8899-aabbccddeeff"},
      {PropValue(), "(null)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(property_value_text(value), text);
}

// Every float and double, at every magnitude, shows a text that parses back
// to the same bits; huge and tiny ones switch to the exponent form.
TEST(PropertyValueText, FloatingPointReadsBack) {
  const std::pair<PropValue, std::string> shown[] = {
      {PropValue(1e64), "1e+64"},
      {PropValue(-1.7976931348623157e308), "-1.7976931348623157e+308"},
      {PropValue(5e-324), "5e-324"},
      {PropValue(1e21), "1e+21"},
      {PropValue(1e20), "100000000000000000000"},
      {PropValue(123456.789), "123456.789"},
      {PropValue(0.000001), "0.000001"},
      {PropValue(1.5e-7), "1.5e-07"},
      {PropValue(-0.0), "-0"},
      {PropValue(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {PropValue(-std::numeric_limits<double>::infinity()), "-inf"},
      {PropValue(std::numeric_limits<float>::infinity()), "inf"},
      {PropValue(0.1f), "0.1"},
      {PropValue(16777216.0f), "16777216"},
      {PropValue(std::numeric_limits<float>::max()), "3.4028235e+38"},
      {PropValue(std::numeric_limits<float>::denorm_min()), "1e-45"},
  };
  for (const auto& [value, text] : shown) EXPECT_EQ(property_value_text(value), text);

  auto reads_back = [](auto value) {
    using Float = decltype(value);
    const std::string text = property_value_text(PropValue(value));
    Float parsed{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    EXPECT_EQ(result.ec, std::errc{}) << text;
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
    EXPECT_EQ(std::bit_cast<Bits>(parsed), std::bit_cast<Bits>(value)) << text;
  };
  for (int exponent = -1074; exponent <= 1023; exponent += 7) {
    reads_back(std::ldexp(1.2345678901234567, exponent));
    reads_back(-std::ldexp(1.0, exponent));
  }
  for (int exponent = -149; exponent <= 127; exponent += 3) reads_back(std::ldexp(1.1f, exponent));
  reads_back(std::numeric_limits<double>::max());
  reads_back(std::numeric_limits<double>::denorm_min());
  reads_back(std::numeric_limits<float>::lowest());
}

TEST(PropertyValueText, LongStringsAreCutByCharacters) {
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\xC3\xA9";  // é, two bytes each
  EXPECT_EQ(property_value_text(PropValue(five_hundred)), five_hundred);
  std::string with_nul = five_hundred + std::string(1, '\0');
  EXPECT_EQ(property_value_text(PropValue(with_nul)), five_hundred);
  EXPECT_EQ(property_value_text(PropValue(five_hundred + "x")), five_hundred + "... (501 chars)");
}

TEST(PropertyRows, OrderedByTagWithPaddedHex) {
  PropertyBag bag;
  bag[0x0E070003] = {PropValue(std::int32_t{1}), 0x0E070003};
  bag[0x0037001F] = {PropValue("Hi"), 0x0037001F};
  bag[0x0037001E] = {PropValue("Hi"), 0x0037001E};
  nlohmann::json rows = property_rows(bag);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(), R"({"name":"PR_SUBJECT","propId":"0x0037","tag":"0x0037001E","type":"PT_STRING8","value":"Hi"})");
  EXPECT_EQ(rows[1]["type"], "PT_UNICODE");
  EXPECT_EQ(rows[2]["tag"], "0x0E070003");
  EXPECT_EQ(rows[2]["value"], "1 (0x00000001)");
  EXPECT_TRUE(property_rows({}).empty());
  EXPECT_TRUE(property_rows({}).is_array());
}

}  // namespace
}  // namespace qx

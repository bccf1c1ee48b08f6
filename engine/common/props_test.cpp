/*
 * Pins down how property values convert to integers, booleans, instants, text and bytes, and how
 * the lookup helpers read property bags and table rows. Conversions are checked one value at a
 * time, many of them with a default that differs from the right answer, so that a fallback can be
 * told from a real conversion. The lookup tests fill one bag or row step by step, so later
 * expectations depend on entries set earlier in the same test. Instants are seconds and
 * nanoseconds from 1970, while integers that stand for instants count 100 ns ticks from 1601.
 */
#include "engine/common/props.h"

#include <gtest/gtest.h>

#include <limits>

namespace qx {
namespace {

// Ticks of 100 ns from 1601-01-01 to 1970-01-01: 11,644,473,600 seconds times 10,000,000.
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;

DateTime utc(std::int64_t unix_seconds, std::uint32_t ns = 0) { return DateTime{unix_seconds, ns}; }

// Text must be one whole decimal number that fits 32 bits once trimmed, or the default is
// returned. Wider integers are cut to their low 32 bits instead, so 2^32 + 5 gives 5.
// Floating-point values, instants and the empty value give the default.
TEST(PropValue, I32ConversionRules) {
  struct Case {
    PropValue value;
    std::int32_t expected;
  };
  // No case converts to -77, so this result proves that the default was taken.
  const std::int32_t d = -77;
  const Case cases[] = {
      {std::string(" 42 "), 42},
      {std::string("+7"), 7},
      {std::string("-"), d},
      {std::string(""), d},
      {std::string("4 2"), d},
      {std::string("2147483648"), d},
      {std::string("-2147483648"), std::numeric_limits<std::int32_t>::min()},
      {std::string("0x10"), d},
      {std::string("\xC2\xA0" "5\xE3\x80\x80"), 5},  // NBSP and ideographic space trimmed
      {std::uint32_t{0xFFFFFFFF}, -1},
      {std::int64_t{(1LL << 32) + 5}, 5},
      {std::uint64_t{(1ULL << 32) + 6}, 6},
      {std::int16_t{-3}, -3},
      {true, 1},
      {2.5, d},
      {1.5f, d},
      {PropValue(), d},
      {utc(0), d},
  };
  // The empty value has no text form, so a failure message shows "?" for it.
  for (const auto& c : cases) EXPECT_EQ(c.value.as_i32_or(d), c.expected) << c.value.to_text(0).value_or("?");
}

TEST(PropValue, I64ConversionRules) {
  EXPECT_EQ(PropValue(std::string("-9223372036854775808")).as_i64_or(1), std::numeric_limits<std::int64_t>::min());
  // One above the largest signed value: text out of range gives the default and does not wrap.
  EXPECT_EQ(PropValue(std::string("9223372036854775808")).as_i64_or(1), 1);
  EXPECT_EQ(PropValue(std::uint32_t{0xFFFFFFFF}).as_i64_or(0), 0xFFFFFFFFLL);
  // Unsigned 64-bit values keep their bits, so all ones reads as -1; the 32-bit value above is
  // widened without a sign.
  EXPECT_EQ(PropValue(std::uint64_t{~0ULL}).as_i64_or(0), -1);
  // 100 ns is exactly one tick.
  EXPECT_EQ(PropValue(utc(0, 100)).as_i64_or(0), kEpochTicks + 1);
  EXPECT_EQ(PropValue(utc(-11'644'473'600)).as_i64_or(5), 0);  // 1601-01-01
  // Saturation: a huge instant gives the largest value, a hugely negative one the smallest.
  EXPECT_EQ(PropValue(utc(std::numeric_limits<std::int64_t>::max() / 2)).as_i64_or(0),
            std::numeric_limits<std::int64_t>::max());
  // Half the smallest number of seconds still leaves the 64-bit range once it is scaled to ticks,
  // so the result must be clamped.
  EXPECT_EQ(PropValue(utc(std::numeric_limits<std::int64_t>::min() / 2)).as_i64_or(0),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(PropValue(1.0).as_i64_or(9), 9);
}

TEST(PropValue, BoolConversionRules) {
  // Asked with both defaults, because either call alone would also pass if the value were
  // converted to that fixed result.
  EXPECT_TRUE(PropValue(std::uint32_t{1}).as_bool_or(true));
  EXPECT_FALSE(PropValue(std::uint32_t{1}).as_bool_or(false));  // U32 gives the default
  EXPECT_TRUE(PropValue(std::string("TRUE ")).as_bool_or(false));
  EXPECT_TRUE(PropValue(std::string("tRuE")).as_bool_or(false));
  // Text other than "true" in any case is false; it does not fall back to the default, which is
  // true here.
  EXPECT_FALSE(PropValue(std::string("yes")).as_bool_or(true));
  EXPECT_FALSE(PropValue(std::string("1")).as_bool_or(true));
  EXPECT_TRUE(PropValue(std::int64_t{2}).as_bool_or(false));
  EXPECT_FALSE(PropValue(std::int16_t{0}).as_bool_or(true));
  EXPECT_TRUE(PropValue().as_bool_or(true));
}

TEST(PropValue, DateTimeConversionRules) {
  EXPECT_EQ(PropValue(std::int64_t{kEpochTicks}).as_datetime(), utc(0));
  // Zero and negative ticks are no instant, so the smallest accepted value is 1, which is 100 ns
  // after the start of 1601.
  EXPECT_EQ(PropValue(std::int64_t{0}).as_datetime(), std::nullopt);
  EXPECT_EQ(PropValue(std::int64_t{-1}).as_datetime(), std::nullopt);
  EXPECT_EQ(PropValue(std::int64_t{1}).as_datetime(), utc(-11'644'473'600, 100));
  // 2024-05-01 07:30:00 UTC is 1714548600.
  EXPECT_EQ(PropValue(std::string("2024-05-01 09:30:00+02:00")).as_datetime(), utc(1714548600));
  // Outer blanks, a lowercase "t" and a short fraction are accepted; .25 s becomes 250,000,000 ns.
  EXPECT_EQ(PropValue(std::string(" 2024-05-01t07:30:00.25Z ")).as_datetime(), utc(1714548600, 250'000'000));
  EXPECT_EQ(PropValue(std::string("2024-05-01")).as_datetime(), std::nullopt);
  // A day the month does not have is refused, not carried over into March.
  EXPECT_EQ(PropValue(std::string("2024-02-30T00:00:00Z")).as_datetime(), std::nullopt);
  EXPECT_EQ(PropValue(std::string("2024-05-01T07:30:00")).as_datetime(), std::nullopt);  // no offset
  // Only the 64-bit integer is read as ticks.
  EXPECT_EQ(PropValue(std::int32_t{5}).as_datetime(), std::nullopt);
  EXPECT_EQ(PropValue(utc(3)).as_datetime(), utc(3));
}

// The tag matters for binary values: one tag gives uppercase hex, the other reads the bytes as
// little-endian UTF-16, leaving out the final zero unit and an odd last byte. Fractions of a
// second take 3, 6 or 9 digits, the fewest that lose nothing.
TEST(PropValue, TextForms) {
  struct Case {
    PropValue value;
    PropTag tag;
    std::optional<std::string> text;
  };
  Guid guid;
  // Bytes 00, 11, 22 up to FF differ from each other, so a swapped position shows in the text.
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  const Case cases[] = {
      {false, 0, "false"},
      {std::int16_t{-5}, 0, "-5"},
      {std::uint64_t{18446744073709551615ULL}, 0, "18446744073709551615"},
      {1.0, 0, "1"},
      {0.1, 0, "0.1"},
      {-0.0, 0, "-0"},
      {1e20, 0, "100000000000000000000"},
      {0.1f, 0, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "NaN"},
      {-std::numeric_limits<double>::infinity(), 0, "-inf"},
      {utc(1714548600, 500'000'000), 0, "2024-05-01T07:30:00.500+00:00"},
      {utc(1714548600), 0, "2024-05-01T07:30:00+00:00"},
      {utc(1714548600, 1000), 0, "2024-05-01T07:30:00.000001+00:00"},
      {utc(1714548600, 1), 0, "2024-05-01T07:30:00.000000001+00:00"},
      {utc(-11'644'473'600), 0, "1601-01-01T00:00:00+00:00"},
      {PropValue(), 0, std::nullopt},
      {Binary{0x01, 0xAB}, kPrEntryId, "01AB"},
      {Binary{}, kPrEntryId, ""},
      {Binary{0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, 0x0FF90102, "AB"},
      {Binary{0x41, 0x00, 0x42}, 0x0FF90102, "A"},
      {guid, 0, "00112233-4455-6677-8899-aabbccddeeff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_text(c.tag), c.text);
}

// The first three GUID fields are stored little-endian, so 00112233 becomes 33 22 11 00, and the
// last eight bytes keep their order. Text gives its UTF-8 bytes without a terminator.
TEST(PropValue, Bytes) {
  Guid guid;
  for (int i = 0; i < 16; ++i) guid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  EXPECT_EQ(PropValue(guid).to_bytes(), (Binary{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA,
                                                0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  EXPECT_EQ(PropValue("hé").to_bytes(), (Binary{'h', 0xC3, 0xA9}));
  EXPECT_EQ(PropValue(std::int32_t{1}).to_bytes(), std::nullopt);
}

TEST(Props, TextLookupsFallBackAcrossStringTypes) {
  PropertyBag bag;
  bag[0x3001001E] = {PropValue("Inbox"), 0x3001001E};
  EXPECT_EQ(props_get_text(bag, 0x3001001F, "x"), "Inbox");
  // An empty text under the requested tag does not hide the text under the sibling string type.
  bag[0x3001001F] = {PropValue(""), 0x3001001F};
  EXPECT_EQ(props_get_text(bag, 0x3001001F, "x"), "Inbox");
  EXPECT_EQ(props_get_text(bag, 0x3002001F, "fallback"), "fallback");
  // A binary entry renders by its own tag.
  bag[0x0FFF0102] = {Binary{0xAB}, 0x0FFF0102};
  EXPECT_EQ(props_get_text(bag, 0x0FFF0102, ""), "AB");

  TableRow row;
  row[0x0E080003] = std::int32_t{-5};
  EXPECT_EQ(props_get_string_or(row, 0x0E080003, "d"), "-5");
  row[0x0E080003] = std::int64_t{5};
  // A 64-bit integer is not rendered here, though the 32-bit one above is.
  EXPECT_EQ(props_get_string_or(row, 0x0E080003, "d"), "d");
  row[0x0037001E] = std::string("Hi");
  EXPECT_EQ(props_get_string_or(row, 0x0037001F, "d"), "Hi");
  row[0x0037001F] = std::string("");
  // Unlike the bag lookup above, an empty text under the exact tag ends the search, even though
  // 0x0037001E still holds "Hi".
  EXPECT_EQ(props_get_string(row, 0x0037001F), std::nullopt);
  row[0x0E070003] = std::uint32_t{4000000000u};
  EXPECT_EQ(props_get_string(row, 0x0E070003), "4000000000");
}

TEST(Props, RowNid) {
  TableRow row;
  // Zero under tag 0 counts as no id, so the lookup goes on to the row id.
  row[0] = std::uint32_t{0};
  row[kPidTagLtpRowId] = std::int32_t{0x2224};
  EXPECT_EQ(row_nid(row), 0x2224u);
  row[0] = std::uint32_t{0x44};
  EXPECT_EQ(row_nid(row), 0x44u);

  TableRow by_entry_id;
  Binary entry_id(24, 0);
  // Bytes 20 to 23 hold the id in little-endian order: 24 22 00 00 is 0x2224.
  entry_id[20] = 0x24;
  entry_id[21] = 0x22;
  by_entry_id[kPrEntryId] = entry_id;
  EXPECT_EQ(row_nid(by_entry_id), 0x2224u);
  // One byte too short to hold the id; the 0xFF filling would make a partial read show up as a
  // nonzero result.
  by_entry_id[kPrEntryId] = Binary(23, 0xFF);
  EXPECT_EQ(row_nid(by_entry_id), 0u);
  by_entry_id[kPidTagLtpRowId] = std::int64_t{9};  // wrong kind: ignored
  EXPECT_EQ(row_nid(by_entry_id), 0u);
}

TEST(Props, KnownPropertyType) {
  // The value is empty in both loops, so the answer can come only from the low 16 bits of the tag.
  for (std::uint16_t type : {0x0003, 0x0102, 0x101F, 0x1102, 0x0001, 0x0048})
    EXPECT_EQ(known_property_type({PropValue(), make_prop_tag(0x1234, type)}), type);
  for (std::uint16_t type : {0x0008, 0x1001, 0x0000, 0x1000, 0x100A})
    EXPECT_EQ(known_property_type({PropValue(), make_prop_tag(0x1234, type)}), 0);
}

TEST(Props, Rfc3339RoundTripsAcrossTheFiletimeRange) {
  for (std::int64_t ticks : {std::int64_t{1}, kEpochTicks, kEpochTicks + 123'456'789, std::int64_t{2650467743999999999}}) {
    auto instant = datetime_from_filetime(ticks);
    // Must stop the test here, since the next lines dereference the optional.
    ASSERT_TRUE(instant);
    EXPECT_EQ(datetime_to_filetime(*instant), ticks);
    EXPECT_EQ(datetime_from_rfc3339(datetime_to_rfc3339(*instant)), instant) << datetime_to_rfc3339(*instant);
  }
}

}  // namespace
}  // namespace qx

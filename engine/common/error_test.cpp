/*
 * Pins the exact text of rendered errors, the conversion from errno, and how BinaryReader reports
 * reads and ranges beyond its data. The reader tests also exercise TRY, through a small helper
 * that chains several fallible calls.
 */
#include "engine/common/error.h"

#include <gtest/gtest.h>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"

namespace qx {
namespace {

TEST(EngineError, RendersPrefixThenDetailUnchanged) {
  struct Case {
    EngineError error;
    std::string rendered;
  };
  // An empty detail leaves the prefix unchanged, with its trailing colon and space.
  const Case cases[] = {
      {EngineError::invalid_data("PST file too small to contain valid header."),
       "invalid data or format: PST file too small to contain valid header."},
      {EngineError::io(IoErrorKind::UnexpectedEof, "unexpected end of PST file"),
       "I/O error: unexpected end of PST file"},
      {EngineError::not_found(""), "file or resource not found: "},
      {EngineError::invalid_argument("x"), "argument cannot be null or empty: x"},
      {EngineError::invalid_operation("x"), "invalid operation: x"},
      {EngineError::unsupported("x"), "unsupported operation or format: x"},
      {EngineError::authentication_failed("x"), "authentication failed: x"},
      {EngineError::crypto("x"), "cryptographic operation failed: x"},
      {EngineError::protocol("x"), "protocol or network error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.render(), c.rendered);
}

TEST(EngineError, PlatformErrorConvertsToIo) {
  // The implicit EngineError constructor does the conversion here, so the assignment needs no
  // cast.
  EngineError error = IoError::from_errno(ENOENT, "open a.pst");
  EXPECT_EQ(error.kind(), ErrorKind::Io);
  EXPECT_EQ(error.io_kind(), IoErrorKind::NotFound);
  EXPECT_EQ(error.render(), "I/O error: open a.pst: No such file or directory");
}

// Uses TRY both as an expression that yields a value and as a bare statement, in a function whose
// own result type differs from that of the reads.
Result<std::uint32_t> sum_two(BinaryReader& reader) {
  auto a = TRY(reader.u16());
  auto b = TRY(reader.u16());
  TRY(reader.skip(0));
  return std::uint32_t{a} + b;
}

TEST(BinaryReader, ReadsLittleEndianAndStopsAtEnd) {
  const std::uint8_t data[] = {0x01, 0x00, 0x02, 0x00, 0xFF};
  // The second argument is the offset of the data's first byte, used in messages. After four bytes
  // the failed read is reported at 256 + 4 = 260, while position() stays relative to the data at
  // 4. The one byte left is too short for a u16.
  BinaryReader reader(data, 0x100);
  auto sum = sum_two(reader);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, 3u);
  auto past = reader.u16();
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), ErrorKind::InvalidData);
  EXPECT_NE(past.error().detail().find("offset 260"), std::string::npos);
  EXPECT_EQ(reader.position(), 4u);  // a failed read does not move the cursor
}

TEST(BinaryReader, SubReaderRefusesOverflowingRanges) {
  const std::uint8_t data[8] = {};
  BinaryReader reader(data);
  // 4 + SIZE_MAX wraps round to 3, which a plain check of the end against the size of 8 would
  // accept.
  EXPECT_FALSE(reader.sub_reader(4, SIZE_MAX).has_value());
  // A start beyond the end is refused even for an empty range.
  EXPECT_FALSE(reader.sub_reader(9, 0).has_value());
  // 2 + 6 = 8 ends exactly at the end of the data, which is allowed.
  auto sub = reader.sub_reader(2, 6);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->base_offset(), 2u);
  EXPECT_EQ(sub->size(), 6u);
}

}  // namespace
}  // namespace qx

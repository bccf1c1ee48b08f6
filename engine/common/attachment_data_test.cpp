/*
 * These tests check attachment content that is either held in memory or produced lazily by a
 * callback. Slices from a small helper source go through for_each_slice, read_all and
 * same_content. The tests cover repeatable passes, a wrong stated size, source errors and sink
 * errors.
 */
#include "engine/common/attachment_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

// A lazy source over `bytes` that hands them out in slices of `step`.
AttachmentData sliced(const Binary& bytes, std::size_t step, std::uint64_t stated_size) {
  // The lambda captures its own copy of the bytes, so the source can be run after the argument is
  // gone. The step must not be zero, or the loop would never advance.
  return AttachmentData::lazy(stated_size, [bytes, step](const AttachmentData::SliceSink& sink) -> Result<void> {
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      auto slice = std::span<const std::uint8_t>(bytes).subspan(at, std::min(step, bytes.size() - at));
      if (auto done = sink(slice); !done) return done;
    }
    return {};
  });
}

TEST(AttachmentData, EveryPassHandsOutTheSameSlices) {
  Binary bytes(10000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto data = sliced(bytes, 4096, bytes.size());
  EXPECT_EQ(data.size(), 10000u);
  EXPECT_EQ(data.in_memory(), nullptr);
  // The second pass shows that the callback restarts from the first byte.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::size_t> sizes;
    Binary seen;
    ASSERT_TRUE(data.for_each_slice([&](std::span<const std::uint8_t> s) -> Result<void> {
      sizes.push_back(s.size());
      seen.insert(seen.end(), s.begin(), s.end());
      return {};
    }));
    // 10000 bytes in steps of 4096 leave a last slice of 10000 - 8192 = 1808.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(seen, bytes);
  }
  EXPECT_EQ(data.read_all().value(), bytes);
  EXPECT_TRUE(same_content(data, AttachmentData(bytes)));
  // Only the last byte changes and the sizes stay equal, so the comparison must read to the end.
  bytes[9999] ^= 1;
  EXPECT_FALSE(same_content(data, AttachmentData(bytes)));
}

TEST(AttachmentData, SourcesThatBreakTheirSizeOrFailAreErrors) {
  Binary bytes(100, 0x41);
  EXPECT_FALSE(sliced(bytes, 30, 99).read_all().has_value());   // longer than stated
  EXPECT_FALSE(sliced(bytes, 30, 101).read_all().has_value());  // shorter than stated
  auto failing = AttachmentData::lazy(10, [](const AttachmentData::SliceSink&) -> Result<void> {
    return std::unexpected(EngineError::invalid_data("block 0x40 unreadable"));
  });
  auto read = failing.read_all();
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().detail().find("block 0x40"), std::string::npos);
  // A failed read compares as different, though both sides state 10 bytes.
  EXPECT_FALSE(same_content(failing, AttachmentData(Binary(10))));

  // A sink's error stops the pass and comes back unchanged.
  auto stopped = AttachmentData(bytes).for_each_slice(
      [](std::span<const std::uint8_t>) -> Result<void> { return std::unexpected(EngineError::invalid_operation("disk full")); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::InvalidOperation);

  AttachmentData none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none.read_all().value().empty());
}

}  // namespace
}  // namespace qx

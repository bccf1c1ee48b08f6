/*
 * Checks the private and the shared PST sources, over a file and over memory, against bytes whose
 * values the fixture knows. SetUp writes the pattern to a temporary file and keeps it in bytes_,
 * so reads from either kind of input can be compared with the same vector. One test drives
 * ChunkCache by itself and shows which of its two ways gives place when both are taken.
 */
#include "engine/ndb/source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace qx {
namespace {

namespace fs = std::filesystem;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("qx_source_" + std::to_string(::getpid()) + ".bin");
    bytes_.resize(3 * kChunkSize + 100);
    // The product alone repeats every 256 bytes; adding i >> 16 shifts the pattern by one at each
    // 64 KiB, so data from the same place in the next 64 KiB block compares unequal.
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<std::uint8_t>(i * 31 + (i >> 16));
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  void TearDown() override { fs::remove(path_); }

  PstInput file() const { return PstInput::file(path_, bytes_.size()); }
  PstInput memory() const { return PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(bytes_)); }

  fs::path path_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(SourceTest, PrivateSourcesReadAcrossChunksAndStopAtTheEnd) {
  for (const PstInput& input : {file(), memory()}) {
    auto source = open_pst_source(input);
    ASSERT_TRUE(source);
    std::vector<std::uint8_t> buffer(200);
    // The read takes 100 bytes from the end of chunk 0 and 100 from the start of chunk 1.
    ASSERT_TRUE(source->seek_to(kChunkSize - 100));
    ASSERT_TRUE(source->read_exact(buffer));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes_.begin() + kChunkSize - 100));
    if (const ChunkCache* cache = source->cache()) {
      EXPECT_TRUE(cache->way_data(0, ChunkWay::First));
      EXPECT_TRUE(cache->way_data(1, ChunkWay::First));
    }
    ASSERT_TRUE(source->seek_to(bytes_.size() - 1));
    // One byte is left: read gives a short count and then 0 at the end, while read_exact below
    // turns the same shortage into an error.
    EXPECT_EQ(*source->read(buffer), 1u);
    EXPECT_EQ(*source->read(buffer), 0u);
    ASSERT_TRUE(source->seek_to(bytes_.size() - 1));
    auto past = source->read_exact(std::span(buffer).first(2));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().render(), "I/O error: failed to fill whole buffer");
    EXPECT_EQ(*source->seek_to_end(), bytes_.size());
  }
  auto file_source = open_pst_source(file());
  // 2^63 is one more than a signed 64-bit offset can hold.
  auto huge = file_source->seek_to(std::uint64_t{1} << 63);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().detail(), "seek offset overflow");
}

TEST_F(SourceTest, MissingFilesFailWithIo) {
  auto source = open_pst_source(PstInput::file(path_.string() + ".none", 0));
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind(), ErrorKind::Io);
  EXPECT_EQ(source.error().io_kind(), IoErrorKind::NotFound);
}

TEST(ChunkCache, ReplacesTheWayUsedLeastRecently) {
  ChunkCache cache(4);
  EXPECT_EQ(cache.insert(1, 10, std::vector<std::uint8_t>(3)).first, ChunkWay::First);
  EXPECT_EQ(cache.insert(1, 20, std::vector<std::uint8_t>(4)).first, ChunkWay::Second);
  cache.advance();
  ASSERT_TRUE(cache.lookup(1, 10));  // first is now newer
  // Key 10 was looked up after advance(), so key 20 is the older one; the 4 released bytes are the
  // size of its vector.
  auto [way, released] = cache.insert(1, 30, std::vector<std::uint8_t>(5));
  EXPECT_EQ(way, ChunkWay::Second);
  EXPECT_EQ(released, 4u);
  EXPECT_FALSE(cache.lookup(1, 20));
  // Equal use (both touched at the same tick): first loses.
  ChunkCache tie(1);
  tie.insert(0, 1, std::vector<std::uint8_t>(1));
  tie.insert(0, 2, std::vector<std::uint8_t>(1));
  // No advance() runs here, so the lookup leaves key 1 at the same tick as key 2 and does not save
  // it.
  ASSERT_TRUE(tie.lookup(0, 1));
  EXPECT_EQ(tie.insert(0, 3, std::vector<std::uint8_t>(1)).first, ChunkWay::First);
  EXPECT_TRUE(tie.lookup(0, 2));
}

TEST_F(SourceTest, SharedCursorsReadInParallelAndCheckTheirBounds) {
  auto shared = open_shared_pst_source(file());
  ASSERT_TRUE(shared);
  EXPECT_GE(shared->file()->handles.size(), 1u);
  EXPECT_LE(shared->file()->handles.size(), 4u);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SharedPstCursor cursor(*shared);
      std::vector<std::uint8_t> buffer(5000);
      bool ok = true;
      for (int i = 0; i < 50; ++i) {
        // The modulus keeps at + 5000 within the data, so no read of this loop may fail for want
        // of bytes.
        const std::uint64_t at = (static_cast<std::uint64_t>(t) * 7919 + i * 104729) % (bytes_.size() - buffer.size());
        ok &= cursor.seek_to(at).has_value() && cursor.read_exact(buffer).has_value() &&
              std::equal(buffer.begin(), buffer.end(), bytes_.begin() + at);
      }
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);

  SharedPstCursor cursor(*shared);
  std::vector<std::uint8_t> one(1);
  ASSERT_TRUE(cursor.seek_to(bytes_.size()));
  EXPECT_TRUE(cursor.read_exact(std::span(one).first(0)));
  auto past = cursor.read_exact(one);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail(), "unexpected end of PST slice");
  // A failed read leaves the cursor where it stood.
  EXPECT_EQ(cursor.position(), bytes_.size());

  auto in_memory = open_shared_pst_source(memory());
  SharedPstCursor memory_cursor(*in_memory);
  ASSERT_TRUE(memory_cursor.seek_to(bytes_.size()));
  auto memory_past = memory_cursor.read_exact(one);
  ASSERT_FALSE(memory_past);
  EXPECT_EQ(memory_past.error().detail(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace qx

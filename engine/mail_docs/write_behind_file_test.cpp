#include "engine/mail_docs/write_behind_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qx {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes of every size around the buffer's (none, one byte, a buffer less
// one, a buffer, several buffers and a bit) and patches into bytes already
// handed to the thread give the file a plain string of the same writes is.
TEST(WriteBehindFile, GivesTheBytesInOrderWithPatches) {
  for (const std::size_t chunk : {std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    const fs::path path = fs::temp_directory_path() / ("behind" + std::to_string(chunk));
    auto file = BufferedFile::open(path, OpenMode::Truncate, 1000);
    ASSERT_TRUE(file.has_value());
    WriteBehindFile out(std::move(*file), chunk);
    std::string expected;
    std::uint32_t x = 12345;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, 3 * chunk + 5, std::size_t{2500}}) {
      for (int k = 0; k < 3; ++k) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        ASSERT_TRUE(out.write(bytes).has_value());
        expected += bytes;
      }
      if (expected.size() >= 8) {  // a header field patched in place
        const std::size_t at = expected.size() / 3;
        ASSERT_TRUE(out.write_at(at, "PTCH").has_value());
        expected.replace(at, 4, "PTCH");
      }
    }
    ASSERT_TRUE(out.flush().has_value());
    EXPECT_EQ(slurp(path).size(), expected.size());  // flushed: all of it is in the file
    ASSERT_TRUE(out.write("tail").has_value());
    expected += "tail";
    ASSERT_TRUE(out.close().has_value());
    EXPECT_TRUE(out.close().has_value());
    EXPECT_FALSE(out.is_open());
    EXPECT_FALSE(out.write("x").has_value());
    EXPECT_TRUE(slurp(path) == expected);
  }
}

// A write the thread could not make comes back from a later call, names the
// file, and every call after it fails the same way.
TEST(WriteBehindFile, BackgroundErrorComesBackAndSticks) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = BufferedFile::open("/dev/full", OpenMode::Truncate, 64);
  ASSERT_TRUE(file.has_value());
  WriteBehindFile out(std::move(*file), 64);
  Result<void> result;
  for (int i = 0; i < 1000 && result; ++i) result = out.write(std::string(100, 'x'));
  if (result) result = out.flush();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().render(), "I/O error: /dev/full: No space left on device");
  for (const Result<void>& again : {out.write("y"), out.flush(), out.write_at(0, "z"), out.close()}) {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().render(), "I/O error: /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace qx

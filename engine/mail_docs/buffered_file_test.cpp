#include "engine/mail_docs/buffered_file.h"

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

std::string noise(std::size_t size, std::uint32_t& x) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return bytes;
}

// Copied and handed-over writes of sizes around the copy buffer's and the
// hand-over threshold, a length, a cut, a patch and more than one system
// call's worth of pieces in one batch give the file exactly the bytes
// written, whatever the batch size.
TEST(BufferedFile, WriteBehindGivesTheBytesInOrder) {
  for (const std::size_t batch : {std::size_t{1}, std::size_t{70000}, std::size_t{64} << 20}) {
    SCOPED_TRACE(batch);
    const fs::path path = fs::temp_directory_path() / ("qx_write_behind_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(batch));
    auto file = BufferedFile::open(path, OpenMode::Truncate);
    ASSERT_TRUE(file.has_value());
    file->write_behind(batch, 3 * batch);
    std::string expected;
    std::uint32_t x = 7;
    for (const std::size_t size : {0, 1, 4095, 4096, 16383, 16384, 100000, 300000}) {
      std::string copied = noise(size, x);
      ASSERT_TRUE(file->write(copied));
      expected += copied;
      std::string owned = noise(size, x);
      expected += owned;
      ASSERT_TRUE(file->write_owned(std::move(owned)));
    }
    auto length = file->length();
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(*length, expected.size());
    ASSERT_TRUE(file->truncate(expected.size() - 1000));
    expected.resize(expected.size() - 1000);
    for (int i = 0; i < 1100; ++i) {  // past IOV_MAX pieces
      std::string piece = noise(16384 + i, x);
      expected += piece;
      ASSERT_TRUE(file->write_owned(std::move(piece)));
    }
    ASSERT_TRUE(file->write_at(10, "PATCH"));
    expected.replace(10, 5, "PATCH");
    ASSERT_TRUE(file->write("tail"));
    expected += "tail";
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(slurp(path) == expected) << slurp(path).size() << " bytes, expected " << expected.size();
    fs::remove(path);
  }
}

// A write the thread could not make comes back from a later call, and
// every call after it fails the same way.
TEST(BufferedFile, WriteBehindErrorComesBackAndSticks) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = BufferedFile::open("/dev/full", OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  file->write_behind(4096, 8192);
  Result<void> result;
  for (int i = 0; i < 1000 && result; ++i) result = i % 2 ? file->write(std::string(100, 'x'))
                                                          : file->write_owned(std::string(20000, 'y'));
  if (result) result = file->flush();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().render(), "I/O error: /dev/full: No space left on device");
  for (const Result<void>& again : {file->write("y"), file->write_owned(std::string(20000, 'z')), file->flush(),
                                    file->close()}) {
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().render(), "I/O error: /dev/full: No space left on device");
  }
}

}  // namespace
}  // namespace qx

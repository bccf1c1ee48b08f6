/*
 * Builds packages with Zip64Writer in the temp directory and checks them from two sides: raw bytes
 * at known offsets, and what outside zip readers report. In the tests that read a package back,
 * the writer takes ownership of a freshly truncated file, entries go in, finalize completes the
 * archive, and the writer is destroyed before the file is opened again. The tests for refused
 * names and for a full disk look at the returned errors instead. The tests share no output file,
 * so their order does not matter.
 */
#include "engine/olm/zip64_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/common/clock.h"
#include "engine/common/crc32.h"
#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;

// Reads little-endian by folding bytes in from the highest address down: 50 4B 06 06 gives
// 0x06064B50. Width may be at most 8, and at + width must lie inside b, as nothing here checks it.
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Truncate drops what an earlier run left under the same fixed name; leftover bytes would upset
// the size and offset checks.
Zip64Writer open_package(const fs::path& path) {
  auto file = BufferedFile::open(path, OpenMode::Truncate, 8192);
  EXPECT_TRUE(file.has_value());
  return Zip64Writer(std::move(*file));
}

// A second opinion that shares no code with the writer. With xml set the reply also carries
// xml_errors, which only the large package test reads.
nlohmann::json zip_view(const fs::path& path, bool xml = false) {
  if (xml) return testing::python_oracle("engine/olm/testdata/zip_oracle.py", {path.string(), "--xml"});
  return testing::python_oracle("engine/olm/testdata/zip_oracle.py", {path.string()});
}

// The shell's command -v exits with 0 when the name resolves, so a reader that is not installed is
// passed over and does not fail the test.
bool tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

TEST(Zip64Writer, EmptyPackageIs98Bytes) {
  const fs::path path = fs::temp_directory_path() / "empty.zip";
  {
    // The inner scope ends the writer, and with it the file it owns, before the bytes are read
    // back.
    Zip64Writer zip = open_package(path);
    ASSERT_TRUE(zip.finalize().has_value());
  }
  const auto b = file_bytes(path);
  // ZIP64 end record 56, its locator 20 and the classic end record 22 make 98.
  ASSERT_EQ(b.size(), 98u);
  EXPECT_EQ(le(b, 0, 4), 0x06064B50u);
  // The record's size field leaves out its own first 12 bytes (signature and size): 56 - 12 = 44.
  EXPECT_EQ(le(b, 4, 8), 44u);
  EXPECT_EQ(le(b, 12, 2), 45u);
  EXPECT_EQ(le(b, 32, 8), 0u);  // entries
  EXPECT_EQ(le(b, 48, 8), 0u);  // directory offset
  EXPECT_EQ(le(b, 56, 4), 0x07064B50u);
  EXPECT_EQ(le(b, 64, 8), 0u);  // the ZIP64 end record is at offset 0
  EXPECT_EQ(le(b, 72, 4), 1u);
  EXPECT_EQ(le(b, 76, 4), 0x06054B50u);
  // With no entries the classic counts, size and offset are plain zeros, not the 0xFFFF markers a
  // large package carries; the comment length is zero too.
  for (std::size_t i = 80; i < 98; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(zip_view(path)["count"], 0);
}

TEST(Zip64Writer, LocalHeaderCarriesPackageTimeCrcAndSizes) {
  FixedClockForTesting clock(DateTime{1709647629, 0});  // 2024-03-05T14:07:09Z
  const fs::path path = fs::temp_directory_path() / "one.zip";
  Binary big(5 << 20);
  // i * 11 alone repeats every 256 bytes; adding i >> 12 makes neighbouring 4 KiB blocks differ,
  // so a repeated or swapped block changes the CRC.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 11 + (i >> 12));
  {
    Zip64Writer zip = open_package(path);
    ASSERT_TRUE(zip.add_entry("\\Local\\x.xml", std::string_view("hello")).has_value());
    ASSERT_TRUE(zip.add_entry("Local/empty.bin", std::string_view()).has_value());
    // Past the size read whole: streamed, its CRC patched in afterwards.
    ASSERT_TRUE(zip.add_entry("Local/streamed.bin", AttachmentData::lazy(big.size(), [&](const AttachmentData::SliceSink& sink) {
                  // 5,242,880 bytes go out as 74 slices of 70,000 and a last one of 62,880. A
                  // failing sink ends the stream with its own error.
                  for (std::size_t at = 0; at < big.size(); at += 70000) {
                    const std::size_t n = std::min<std::size_t>(70000, big.size() - at);
                    if (auto r = sink(std::span<const std::uint8_t>(big.data() + at, n)); !r) return r;
                  }
                  return Result<void>{};
                })).has_value());
    ASSERT_TRUE(zip.finalize().has_value());
  }
  const auto b = file_bytes(path);
  // DOS time counts seconds in twos, so 14:07:09 is stored as 4 | 7 << 5 | 14 << 11 = 28900 and
  // reads back as 14:07:08.
  EXPECT_EQ(le(b, 10, 2), (9u / 2) | (7u << 5) | (14u << 11));
  EXPECT_EQ(le(b, 12, 2), 5u | (3u << 5) | ((2024u - 1980u) << 9));
  EXPECT_EQ(le(b, 14, 4), 0x3610A686u);  // CRC-32 of "hello"
  EXPECT_EQ(le(b, 26, 2), 11u);
  // The leading backslash is gone and the other has become a slash, which leaves 11 bytes of name
  // after the 30-byte fixed header.
  EXPECT_EQ(std::string(b.begin() + 30, b.begin() + 41), "Local/x.xml");
  // The ZIP64 extra field starts at 30 + 11 = 41; its id and length take 4 bytes, so the first
  // 8-byte size is at 45.
  EXPECT_EQ(le(b, 45, 8), 5u);
  // The zero-length entry: CRC 0, sizes 0, no data.
  const std::size_t second = 50 + 11 + 5;
  EXPECT_EQ(le(b, second + 14, 4), 0u);
  EXPECT_EQ(le(b, second + 34 + 15, 8), 0u);
  // The streamed entry's CRC was patched in afterwards.
  const std::size_t third = second + 50 + 15;
  EXPECT_EQ(le(b, third + 14, 4), crc32_ieee(big));
  auto view = zip_view(path);
  EXPECT_EQ(view["testzip"], nullptr);
  // Local/ was never added, yet it is listed first as the parent of the entries, although the file
  // itself starts with the header of x.xml.
  EXPECT_EQ(view["names"], nlohmann::json::array({"Local/", "Local/x.xml", "Local/empty.bin", "Local/streamed.bin"}));
}

TEST(Zip64Writer, CentralDirectoryFollowsTheFolderTree) {
  const fs::path path = fs::temp_directory_path() / "tree.zip";
  {
    Zip64Writer zip = open_package(path);
    ASSERT_TRUE(zip.add_entry("root.txt", std::string_view("r")).has_value());
    zip.add_directory("F");
    ASSERT_TRUE(zip.add_entry("F/message_00001.xml", std::string_view("<a/>")).has_value());
    ASSERT_TRUE(zip.add_entry("F/com.microsoft.__Attachments/00001_a.txt", std::string_view("a")).has_value());
    ASSERT_TRUE(zip.add_entry("F/Sub/message_00001.xml", std::string_view("<b/>")).has_value());
    ASSERT_TRUE(zip.add_entry("F/dup.txt", std::string_view("1")).has_value());
    ASSERT_TRUE(zip.add_entry("F/dup.txt", std::string_view("2")).has_value());
    zip.add_directory("a/b/c");
    // Dot segments are dropped, not resolved: this becomes x/y/z.txt, not y/z.txt.
    ASSERT_TRUE(zip.add_entry("x/../y/./z.txt", std::string_view("z")).has_value());
    ASSERT_TRUE(zip.finalize().has_value());
    // A second finalize succeeds and must leave the package readable.
    ASSERT_TRUE(zip.finalize().has_value());
    auto late = zip.add_entry("late.txt", std::string_view("x"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().render(), "invalid operation: Cannot add entries after ZIP64 package has been finalized.");
  }
  auto view = zip_view(path);
  EXPECT_EQ(view["testzip"], nullptr);
  // Within F the attachments folder comes before the files and Sub after them; files keep the
  // order they were added in, and both dup.txt entries stay. root.txt, added first, comes last,
  // after the top-level folders.
  EXPECT_EQ(view["names"], nlohmann::json::array({"F/", "F/com.microsoft.__Attachments/",
                                                  "F/com.microsoft.__Attachments/00001_a.txt", "F/message_00001.xml",
                                                  "F/dup.txt", "F/dup.txt", "F/Sub/", "F/Sub/message_00001.xml", "a/",
                                                  "a/b/", "a/b/c/", "x/", "x/y/", "x/y/z.txt", "root.txt"}));
}

TEST(Zip64Writer, BadNamesAreRefused) {
  const fs::path path = fs::temp_directory_path() / "bad.zip";
  Zip64Writer zip = open_package(path);
  // The explicit length keeps the NUL inside the first name. 70,000 characters overflow the 16-bit
  // name length, and "/../" has nothing left once its dots and slashes are dropped.
  for (std::string name : {std::string("a\0b", 3), std::string("tab\tname"), std::string("del\x7F"),
                           std::string(70000, 'n'), std::string("/../")}) {
    auto added = zip.add_entry(name, std::string_view("x"));
    ASSERT_FALSE(added.has_value()) << name.size();
    EXPECT_EQ(added.error().kind(), ErrorKind::InvalidArgument);
  }
  // A refused name must leave no entry behind, nor a folder made for it.
  EXPECT_EQ(zip.entry_count(), 0u);
}

// 70,000 entries: the end record carries 0xFFFF and the ZIP64 record the
// real count; every reader here accepts the package.
TEST(Zip64Writer, ReadersAcceptALargePackage) {
  const fs::path path = fs::temp_directory_path() / "large.zip";
  {
    Zip64Writer zip = open_package(path);
    for (int i = 0; i < 70000; ++i) {
      const std::string name = "Local/F" + std::to_string(i % 7) + "/message_" + std::to_string(i) + ".xml";
      ASSERT_TRUE(zip.add_entry(name, std::string_view("<e>" + std::to_string(i) + "</e>")).has_value());
    }
    ASSERT_TRUE(zip.finalize().has_value());
    // The count includes folders: 70,000 files, F0 to F6, and Local itself.
    EXPECT_EQ(zip.entry_count(), 70008u);
  }
  const auto b = file_bytes(path);
  const std::size_t end = b.size() - 22;
  EXPECT_EQ(le(b, end + 8, 2), 0xFFFFu);
  EXPECT_EQ(le(b, end + 10, 2), 0xFFFFu);
  // Steps back from the classic end record over the locator (20) and the ZIP64 record (56); the
  // total entry count is 32 bytes into that record.
  EXPECT_EQ(le(b, end - 20 - 56 + 32, 8), 70008u);
  auto view = zip_view(path, true);
  EXPECT_EQ(view["testzip"], nullptr);
  EXPECT_EQ(view["count"], 70008);
  EXPECT_TRUE(view["xml_errors"].empty());
  const std::string quoted = testing::shell_quote(path.string());
  if (tool("unzip")) {
    const std::string out = testing::run_capture("unzip -tq " + quoted + " 2>&1");
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  }
  if (tool("zipinfo")) {
    const std::string out = testing::run_capture("zipinfo -v " + quoted + " 2>&1 | head -60");
    EXPECT_NE(out.find("70008"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
  if (tool("7zz")) {
    const std::string out = testing::run_capture("7zz t " + quoted + " 2>&1");
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
  }
  if (tool("bsdtar")) {
    const std::string listed = testing::run_capture("bsdtar -tf " + quoted + " 2>&1 | wc -l");
    // Error output is merged into the listing, so a single warning line would also break the
    // count.
    EXPECT_EQ(std::stoul(listed), 70008u);
  }
}

TEST(Zip64Writer, FullDiskIsAnIoError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  auto file = BufferedFile::open("/dev/full", OpenMode::Truncate, 8192);
  ASSERT_TRUE(file.has_value());
  Zip64Writer zip(std::move(*file));
  Result<void> result;
  // 100 entries of 1,000 bytes far exceed the 8,192 given to open, so data has to reach the
  // device; the loop stops at the first failure and keeps that error.
  for (int i = 0; i < 100 && result; ++i) result = zip.add_entry("f" + std::to_string(i), std::string(1000, 'x'));
  // Only a writer that has not failed yet is finalized, so the error checked below is the first
  // one met.
  if (result) result = zip.finalize();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(result.error().render(), "I/O error: /dev/full: No space left on device");
}

}  // namespace
}  // namespace qx

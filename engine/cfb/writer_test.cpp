/*
 * Checks the compound-file writer at two levels: single header, directory and FAT fields read at
 * fixed byte offsets, and whole files read back through olefile. Most tests fill a writer, write
 * it to a temporary file and then inspect the bytes, the oracle's view or the writer's own
 * entries. The last two cover failure: a stream too large for the format and a disk without space.
 */
#include "engine/cfb/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/file_writer_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::sha256_hex;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before its shift, because a value of 0x80 or more shifted by 24 would
  // not fit in an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

fs::path write_to_temp(CompoundFileWriter& writer, const std::string& name) {
  return testing::write_temp_file(name, [&](BufferedFile& file) { return write_cfb(writer, file); });
}

nlohmann::json olefile_view(const fs::path& path) {
  return testing::python_oracle("engine/cfb/testdata/cfb_oracle.py", {path.string()});
}

Binary pattern(std::size_t size, std::uint8_t seed) {
  Binary data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return data;
}

TEST(CompoundFileWriter, EmptyFileIsHeaderDirectoryAndFatSector) {
  CompoundFileWriter writer;
  const auto bytes = file_bytes(write_to_temp(writer, "empty.cfb"));
  // Three blocks of 512 bytes: the header, one directory sector and one FAT sector.
  ASSERT_EQ(bytes.size(), 1536u);
  const std::uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_TRUE(std::equal(signature, signature + 8, bytes.begin()));
  EXPECT_EQ(u32_at(bytes, 44), 1u);            // FAT sectors
  EXPECT_EQ(u32_at(bytes, 48), 0u);            // directory at sector 0
  EXPECT_EQ(u32_at(bytes, 60), kCfbEndOfChain);  // no mini FAT
  EXPECT_EQ(u32_at(bytes, 64), 0u);
  EXPECT_EQ(u32_at(bytes, 68), kCfbEndOfChain);  // no DIFAT sectors
  EXPECT_EQ(u32_at(bytes, 76), 1u);            // FAT at sector 1
  EXPECT_EQ(u32_at(bytes, 80), kCfbFreeSect);
  // Root entry: "Root Entry", name length 22, type 5, no data.
  EXPECT_EQ(bytes[512 + 64], 22);
  EXPECT_EQ(bytes[512 + 66], 5);
  EXPECT_EQ(u32_at(bytes, 512 + 116), kCfbEndOfChain);
  EXPECT_EQ(u32_at(bytes, 512 + 120), 0u);
  // Three free slots with NOSTREAM links.
  for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(u32_at(bytes, 512 + slot * 128 + 68), kCfbNoStream);
  // FAT: directory end of chain, FAT sector, then free.
  EXPECT_EQ(u32_at(bytes, 1024), kCfbEndOfChain);
  EXPECT_EQ(u32_at(bytes, 1028), kCfbFatSect);
  EXPECT_EQ(u32_at(bytes, 1032), kCfbFreeSect);
  // The FAT is sector 1, at byte 1024, so this is its last entry: 1024 + 4 * 127.
  EXPECT_EQ(u32_at(bytes, 1532), kCfbFreeSect);
}

TEST(CompoundFileWriter, SiblingsAreOrderedByLengthThenUpperCase) {
  // Plain byte order would put "B" (0x42) before "a" (0x61); comparing in upper case reverses
  // that.
  EXPECT_TRUE(cfb_name_order("a", "B"));
  EXPECT_TRUE(cfb_name_order("B", "AB"));
  EXPECT_FALSE(cfb_name_order("b", "A"));
  EXPECT_TRUE(cfb_name_order("\xC3\xA4", "\xC3\x9F" "x"));  // length counts UTF-16 units, not bytes

  CompoundFileWriter writer;
  const auto b = writer.add_stream("B", Binary{1});
  const auto a = writer.add_stream("a", Binary{2});
  const auto ab = writer.add_stream("AB", Binary{3});
  const fs::path path = write_to_temp(writer, "siblings.cfb");
  const auto& entries = writer.entries();
  // Links are set by write_cfb, so they can only be checked after the write. Sorted, the names are
  // a, B, AB, and the middle one becomes the root's child although B was added first.
  EXPECT_EQ(entries[0].child, b);
  EXPECT_EQ(entries[b].left_sibling, a);
  EXPECT_EQ(entries[b].right_sibling, ab);
  for (const auto& e : entries) EXPECT_EQ(e.colour, 1);
  auto view = olefile_view(path);
  EXPECT_EQ(view["streams"].size(), 3u) << view.dump();
}

TEST(CompoundFileWriter, LongNamesAreCutAt31Units) {
  CompoundFileWriter writer;
  writer.add_stream(std::string(40, 'n'), Binary{1});
  const auto bytes = file_bytes(write_to_temp(writer, "long.cfb"));
  // The final 128 skips the root's entry to reach slot 1. The 31 units kept take 62 bytes and the
  // terminator 2, hence the stored length of 64, with the last n at offset 60 and the terminator
  // at 62.
  const std::size_t entry = 512 + 512 * std::size_t{u32_at(bytes, 48)} + 128;
  EXPECT_EQ(bytes[entry + 64], 64);
  EXPECT_EQ(bytes[entry + 60], 'n');
  EXPECT_EQ(bytes[entry + 62], 0);
}

// olefile reads every stream back with its exact bytes, across the mini
// stream cutoff, in nested storages and past the 109 FAT sectors that the
// header can list (DIFAT sectors).
TEST(CompoundFileWriter, OlefileReadsEveryStreamBack) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
  };
  // The sizes sit on either side of each boundary: 64 bytes for a mini sector and 4096 for the
  // move to whole sectors, while 512 * 9 needs no padding. In the last case a FAT sector maps 64
  // KiB, so the header's 109 slots reach just under 7 MiB and the two large streams go well past
  // that.
  const std::vector<Case> cases = {
      {"small", {0, 1, 63, 64, 65, 4095}},
      {"cutoff", {4095, 4096, 4097, 512 * 9}},
      {"difat", {7 * 1024 * 1024 + 3, 100, 9 * 1024 * 1024}},
  };
  for (const auto& c : cases) {
    CompoundFileWriter writer;
    writer.add_storage("sub");
    writer.add_storage("sub/deeper");
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // Index 0 goes to the root, 1 to sub, 2 to sub/deeper, and then round again.
      const std::string path = (i % 3 == 0 ? "" : i % 3 == 1 ? "sub/" : "sub/deeper/") + ("s" + std::to_string(i));
      Binary data = pattern(c.sizes[i], static_cast<std::uint8_t>(i));
      // The digest is taken first because add_stream receives the data by move.
      expected[path] = sha256_hex(data);
      writer.add_stream(path, std::move(data));
    }
    const fs::path path = write_to_temp(writer, c.name + ".cfb");
    auto view = olefile_view(path);
    ASSERT_TRUE(view.contains("streams")) << c.name << ": " << view.dump();
    EXPECT_EQ(view["streams"].size(), expected.size()) << c.name;
    for (const auto& [name, digest] : expected) {
      ASSERT_TRUE(view["streams"].contains(name)) << c.name << " " << name;
      EXPECT_EQ(view["streams"][name]["sha256"], digest) << c.name << " " << name;
    }
    if (c.name == "difat") {
      const auto bytes = file_bytes(path);
      // This case uses 32,773 sectors before the FAT, which comes to 259 FAT sectors and 2 DIFAT
      // sectors.
      EXPECT_GT(u32_at(bytes, 44), 109u);
      EXPECT_GE(u32_at(bytes, 72), 1u);
    }
  }
}

TEST(CompoundFileWriter, StreamOf4GiBIsRefusedBeforeWriting) {
  CompoundFileWriter writer;
  // The source only declares 4 GiB and delivers nothing, so the refusal must come from the size
  // alone and the test needs no such memory.
  writer.add_stream("huge", AttachmentData::lazy(0x100000000ull, [](const AttachmentData::SliceSink&) {
                      return Result<void>{};
                    }));
  const fs::path path = fs::temp_directory_path() / "huge.cfb";
  auto file = BufferedFile::open(path, OpenMode::Truncate);
  ASSERT_TRUE(file.has_value());
  auto written = write_cfb(writer, *file);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::Unsupported);
  // Closing first makes sure that bytes still in the buffer would show up in the file size.
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(CompoundFileWriter, FullDiskIsAnIoError) {
  // On Linux, writes to this device fail as if the disk were full; systems without it skip the
  // test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  CompoundFileWriter writer;
  writer.add_stream("data", pattern(200000, 1));
  testing::expect_full_disk_io_error([&](BufferedFile& file) { return write_cfb(writer, file); });
}

}  // namespace
}  // namespace qx

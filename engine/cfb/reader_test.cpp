/*
 * Checks the compound-file reader in three ways: on a file built by the writer beside it, on
 * sample messages that olefile also reads, and on copies of the built file damaged in one place.
 * For the first two, the node tree is flattened to a map from path to digest, so one map
 * comparison covers names, nesting and contents. The damage cases address directory entries by id
 * and so depend on the order in which sample_file adds them.
 */
#include "engine/cfb/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "engine/cfb/writer.h"
#include "engine/common/binary_reader.h"
#include "tests/file_writer_support.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::sha256_hex;

// The i * 7 term repeats every 256 bytes, which alone would make all 512-byte sectors equal.
// Adding i >> 9 shifts each sector by one (byte 0 is seed, byte 512 is seed + 1), so neighbouring
// sectors read in the wrong order change the digest.
Binary pattern(std::size_t size, std::uint8_t seed) {
  Binary data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return data;
}

Binary written(CompoundFileWriter& writer, const std::string& name) {
  return file_bytes(testing::write_temp_file(name, [&](BufferedFile& file) { return write_cfb(writer, file); }));
}

// Every stream below `node` by its path ("a/b"), as the SHA-256 of its
// bytes, and every storage with an empty value.
void flatten(const CfbNode& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (const CfbNode& child : node.children) {
    const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
    // An empty stream still gets the digest of zero bytes, so it can't be mistaken for a storage's
    // empty string.
    out[path] = child.storage ? std::string() : sha256_hex(child.data);
    if (child.storage) flatten(child, path, out);
  }
}

// A file with a storage inside a storage, class ids, an empty stream, mini
// streams and streams of whole sectors.
Binary sample_file() {
  // Ids follow the order of these calls: CONTENTS is 2, ObjectPool 3 and big 7.
  // RefusesDamagedFiles uses these numbers, so inserting an entry earlier would aim its damage
  // elsewhere.
  CompoundFileWriter writer;
  writer.add_stream("\x01Ole", pattern(20, 1));
  writer.add_stream("CONTENTS", pattern(9000, 2));
  const std::uint32_t pool = writer.add_storage("ObjectPool");
  writer.set_clsid(pool, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  writer.add_storage("ObjectPool/_1234");
  writer.add_stream("ObjectPool/_1234/\x03ObjInfo", pattern(6, 3));
  writer.add_stream("ObjectPool/_1234/empty", Binary{});
  writer.add_stream("ObjectPool/_1234/big", pattern(5000, 4));
  return written(writer, "reader_sample.cfb");
}

TEST(CompoundFileReader, ReadsTheTreeTheWriterWrote) {
  const Binary bytes = sample_file();
  auto root = read_compound_file(bytes);
  ASSERT_TRUE(root) << root.error().render();
  std::map<std::string, std::string> tree;
  flatten(*root, "", tree);
  EXPECT_EQ(tree, (std::map<std::string, std::string>{
                      {"\x01Ole", sha256_hex(pattern(20, 1))},
                      {"CONTENTS", sha256_hex(pattern(9000, 2))},
                      {"ObjectPool", ""},
                      {"ObjectPool/_1234", ""},
                      {"ObjectPool/_1234/\x03ObjInfo", sha256_hex(pattern(6, 3))},
                      {"ObjectPool/_1234/empty", sha256_hex(Binary{})},
                      {"ObjectPool/_1234/big", sha256_hex(pattern(5000, 4))},
                  }));
  const CfbNode* pool = nullptr;
  for (const CfbNode& c : root->children)
    if (c.name == "ObjectPool") pool = &c;
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->clsid[0], 1);
  EXPECT_EQ(pool->clsid[15], 16);
}

// Message files from other programs, against olefile's reading of them.
TEST(CompoundFileReader, ReadsSampleFilesAsOlefileDoes) {
  const fs::path folder = fs::path(QX_SAMPLES_DIR) / "aquasync-ruby-msg/test";
  if (!fs::exists(folder)) GTEST_SKIP() << "samples folder absent";
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".msg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    auto root = read_compound_file(file_bytes(entry.path()));
    ASSERT_TRUE(root) << root.error().render();
    std::map<std::string, std::string> ours;
    flatten(*root, "", ours);
    const nlohmann::json theirs = testing::python_oracle("engine/cfb/testdata/cfb_oracle.py", {entry.path().string()});
    std::map<std::string, std::string> expected;
    for (const auto& [path, stream] : theirs["streams"].items()) expected[path] = stream["sha256"];
    for (const auto& path : theirs["storages"]) expected[path] = "";
    EXPECT_EQ(ours, expected);
  }
  // A folder without any .msg file would otherwise pass with nothing compared.
  EXPECT_GT(files, 0);
}

std::uint32_t u32_at(const Binary& b, std::size_t at) { return load_le<std::uint32_t>(b.data() + at); }
void put_u32_at(Binary& b, std::size_t at, std::uint32_t v) { store_le<std::uint32_t>(b.data() + at, v); }

// Damage at one place each: an error naming the fault, never a crash, a
// hang or a read past the end.
TEST(CompoundFileReader, RefusesDamagedFiles) {
  const Binary good = sample_file();
  // In this sample the directory fills sectors 30 and 31, from byte 15872, and the FAT is sector
  // 32, at byte 16896. entry() can index across both directory sectors only because the writer
  // lays them side by side.
  const std::size_t directory = 512 + 512 * std::size_t{u32_at(good, 48)};
  const std::size_t fat = 512 + 512 * std::size_t{u32_at(good, 76)};
  // Entry ids: 0 root, then in creation order.
  auto entry = [&](int id) { return directory + 128 * static_cast<std::size_t>(id); };
  struct Case {
    std::string name;
    std::function<void(Binary&)> damage;
    std::string message;
  };
  // In a directory entry the child link is at offset 76, the start sector at 116 and the size at
  // 120. The looping chain makes the FAT entry of CONTENTS' first sector point to that same
  // sector. Cutting 2048 bytes removes sectors 29 to 32, which hold the mini FAT, directory and
  // FAT. Offset 2 of entry 1 is the second UTF-16 unit of its name, the O of Ole.
  const Case cases[] = {
      {"no signature", [](Binary& b) { b[0] = 0; }, "no signature"},
      {"cut inside the header", [](Binary& b) { b.resize(300); }, "shorter than its header"},
      {"cut before its last sectors", [](Binary& b) { b.resize(b.size() - 2048); }, "compound file"},
      {"a FAT chain that loops", [&](Binary& b) { put_u32_at(b, fat + 4 * u32_at(b, entry(2) + 116), u32_at(b, entry(2) + 116)); },
       "used twice"},
      {"a stream larger than the file", [&](Binary& b) { put_u32_at(b, entry(2) + 120, 0x7FFFFFFF); }, "exceeds the file"},
      {"two streams on one chain", [&](Binary& b) { put_u32_at(b, entry(7) + 116, u32_at(b, entry(2) + 116)); },
       "used twice"},
      {"a directory tree that names itself", [&](Binary& b) { put_u32_at(b, entry(3) + 76, 3); }, "twice"},
      {"a child past the directory", [&](Binary& b) { put_u32_at(b, entry(0) + 76, 1000); }, "past its end"},
      {"a name with a slash", [&](Binary& b) { b[entry(1) + 2] = '/'; }, "no usable name"},
      {"a FAT sector count beyond the file", [](Binary& b) { put_u32_at(b, 44, 100000); }, "more FAT sectors"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so faults don't add up and the offsets taken from the
    // undamaged file hold.
    Binary bytes = good;
    c.damage(bytes);
    auto root = read_compound_file(bytes);
    // The next line reads error(), so a file that is wrongly accepted has to end the test here.
    ASSERT_FALSE(root) << c.name;
    EXPECT_NE(root.error().render().find(c.message), std::string::npos) << c.name << ": " << root.error().render();
  }
}

}  // namespace
}  // namespace qx

// Tests of the PST writer. The strongest checks hand the written file to
// readers that share none of our code (pffinfo, pffexport, readpst) through
// bench/pst_oracle_check.py; the unit tests below cover the layout rules
// that those readers would only report as a vague failure.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/common/binary_reader.h"
#include "engine/ndb/amap_writer.h"
#include "engine/messaging/indexed.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/pst_writer/pst_oracle_corpus.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/pst_writer/spill_runs.h"
#include "engine/ltp/heap_builder.h"
#include "engine/ltp/pc_builder.h"
#include "engine/ltp/tc_builder.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("qx_writer_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
  static inline int counter_ = 0;
};

bool have_tool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0; }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The oracle archive, with a small bulk folder pushed through the rows-file
// path by a low in-memory limit (the full 20,000-message run is
// bench/make_oracle_pst with the same checker).
TEST(PstWriterOracle, ExtractsEveryItemPropertyAndAttachmentIdentically) {
  if (!have_tool("pffexport") || !have_tool("readpst") || !have_tool("python3")) GTEST_SKIP() << "oracles missing";
  TempDir dir;
  const fs::path pst = dir.path() / "oracle.pst";
  PstStreamOptions options;
  options.contents_rows_in_memory = 64;
  auto session = PstStreamSession::create(pst, options);
  ASSERT_TRUE(session) << session.error().render();
  auto manifest = oracle::write_oracle_corpus(*session, oracle::CorpusOptions{300});
  ASSERT_TRUE(manifest) << manifest.error().render();
  ASSERT_TRUE(session->finalize());
  std::ofstream(dir.path() / "manifest.json") << manifest->dump();
  const std::string checker = std::string(QX_SOURCE_DIR) + "/bench/pst_oracle_check.py";
  const std::string command = "python3 '" + checker + "' '" + pst.string() + "' '" + (dir.path() / "manifest.json").string() +
                              "' --work '" + (dir.path() / "work").string() + "' > '" + (dir.path() / "log.txt").string() + "' 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream log(dir.path() / "log.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << text;
}

TEST(PstStreamSession, EmptySessionIsAValidSmallStore) {
  TempDir dir;
  const fs::path pst = dir.path() / "empty.pst";
  {
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->finalize());
  }
  EXPECT_EQ(fs::file_size(pst), 0x42400u);
  // Only the file is left: the spill folder is gone.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"empty.pst"});
  if (have_tool("pffinfo")) {
    EXPECT_EQ(run("pffinfo '" + pst.string() + "'"), 0);
  }
}

TEST(PstStreamSession, RefusesWorkAfterFinalizeAndFinalizesOnDrop) {
  TempDir dir;
  const fs::path pst = dir.path() / "dropped.pst";
  {
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));
    ASSERT_TRUE(session->add_message(oracle::mail("[m1] kept", "body", 1)));
    // Dropped with the folder still open.
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"dropped.pst"});
  EXPECT_EQ((fs::file_size(pst) - 0x4400) % 0x3E000, 0u);
  if (have_tool("readpst")) {
    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    EXPECT_EQ(run("readpst -D -S -j 0 -o '" + out.string() + "' '" + pst.string() + "'"), 0);
    EXPECT_TRUE(fs::exists(out / "Personal folders" / "Inbox" / "1"));
  }

  auto session = PstStreamSession::create(dir.path() / "twice.pst");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->finalize());
  EXPECT_TRUE(session->finalize());  // a second call does nothing
  auto added = session->add_message(oracle::mail("late", "", 2));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().render(), "invalid operation: PstStreamSession already finalized");
  auto folder = session->add_folder("Late", "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().render(), "invalid operation: PstStreamSession already finalized");
}

TEST(PstStreamSession, CloseWithoutOpenFolderIsAnError) {
  TempDir dir;
  auto session = PstStreamSession::create(dir.path() / "x.pst");
  ASSERT_TRUE(session);
  auto closed = session->close_folder();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::InvalidOperation);
}

// A client that later opens the file read-write takes new page, block and
// node ids from the header's counters; none of them may collide with an id
// the writer used. Messages written while only the top folder is open are
// listed there.
TEST(PstStreamSession, HeaderCountersLieAboveEveryIdWritten) {
  TempDir dir;
  const fs::path pst = dir.path() / "counters.pst";
  {
    PstStreamOptions options;
    options.contents_rows_in_memory = 16;
    auto session = PstStreamSession::create(pst, options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_message(oracle::mail("[t1] in the top folder", "top", 1)));
    ASSERT_TRUE(oracle::write_oracle_corpus(*session, oracle::CorpusOptions{40}));
    ASSERT_TRUE(session->finalize());
  }
  std::ifstream in(pst, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 0x4400u);
  const std::uint64_t next_page = load_le<std::uint64_t>(file.data() + 32);
  const std::uint64_t next_block = load_le<std::uint64_t>(file.data() + 516);

  // Every B-tree page, walked from both roots; the id is in the trailer.
  std::uint64_t pages = 0, max_page_bid = 0;
  std::vector<std::uint64_t> pending = {load_le<std::uint64_t>(file.data() + 224), load_le<std::uint64_t>(file.data() + 240)};
  while (!pending.empty()) {
    const std::uint64_t at = pending.back();
    pending.pop_back();
    ASSERT_LE(at + 512, file.size());
    ASSERT_LT(++pages, 100000u);
    const std::uint8_t* page = file.data() + at;
    max_page_bid = std::max(max_page_bid, load_le<std::uint64_t>(page + 504));
    if (page[491] == 0) continue;
    for (std::size_t i = 0; i < page[488]; ++i) pending.push_back(load_le<std::uint64_t>(page + 24 * i + 16));
  }
  EXPECT_GT(pages, 2u);
  EXPECT_GT(next_page, max_page_bid);

  auto store = open_indexed_store_blocking(pst, 1 << 30);
  ASSERT_TRUE(store) << store.error().render();
  ASSERT_FALSE(store->index.bbt.empty());
  EXPECT_GT(next_block, store->index.bbt.back().bid);
  std::array<std::uint32_t, 32> max_index{};
  for (const NbtEntry node : store->index.nbt)
    max_index[node.nid & 0x1F] = std::max(max_index[node.nid & 0x1F], node.nid >> 5);
  for (std::uint32_t type = 0; type < 32; ++type) {
    const std::uint32_t rgnid = load_le<std::uint32_t>(file.data() + 44 + 4 * type);
    EXPECT_GT(rgnid, max_index[type]) << "node type " << type;
  }
  EXPECT_EQ(store->root.message_nids.size(), 1u);
}

TEST(PstStreamSession, CreateFailureIsAnIoError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto session = PstStreamSession::create(dir.path() / "file" / "inside.pst");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::Io);
}

// The spill folder is made before the output file; when the output cannot
// be created the session is never handed out, and the folder goes with it.
TEST(PstStreamSession, FailedCreateLeavesNoSpillFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "taken");
  auto session = PstStreamSession::create(dir.path() / "taken");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind(), ErrorKind::Io);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken"});
}

// A spill folder is marked in use for as long as it is owned (moves
// included), so a workspace clean-up elsewhere passes over it; dropping it
// removes folder and mark together.
TEST(SpillFolder, IsMarkedInUseWhileOwned) {
  TempDir dir;
  auto path = create_spill_folder(dir.path(), "pst_spill");
  ASSERT_TRUE(path) << path.error().render();
  SpillFolder owner(*path);
  EXPECT_TRUE(folder_in_use(*path));
  SpillFolder moved = std::move(owner);
  EXPECT_FALSE(owner.present());
  EXPECT_TRUE(folder_in_use(*path));
  moved.release();
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_FALSE(folder_in_use(*path));
}

// A value the format cannot size (above 4 GiB) is an error, not a truncated
// length. The bytes are an unbacked mapping: the check comes before any read.
TEST(PropertyContext, ValueAboveFourGibIsRefused) {
  const std::size_t size = (std::size_t{4} << 30) + 1;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no address space for the mapping";
  const ExternalValue huge{0x37010102, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size)};
  auto image = build_property_context(std::vector<const PropEntry*>{}, 3580, std::span<const ExternalValue>(&huge, 1));
  ::munmap(map, size);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_NE(image.error().render().find("larger than 4 GiB"), std::string::npos) << image.error().render();
}

TEST(WriterCrc, MatchesTheSharedTableDrivenChecksum) {
  const std::uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(writer_crc(abc), 0xCA6598D0u);
  const Binary data = oracle::pattern_bytes(10007, 3);
  for (std::size_t n : {0u, 1u, 15u, 496u, 8176u, 10007u}) {
    EXPECT_EQ(writer_crc(std::span<const std::uint8_t>(data.data(), n)), ndb_crc(std::span<const std::uint8_t>(data.data(), n))) << n;
  }
}

// Buffers go to the disk on another thread: bytes written back over ones
// already handed over, over the buffered ones and over both must all land
// in their order.
TEST(NdbFileWriter, WritesBackOverHandedOverAndBufferedBytesInOrder) {
  TempDir dir;
  const fs::path path = dir.path() / "out.bin";
  Binary expected = oracle::pattern_bytes(1'300'000, 7);
  auto out = NdbFileWriter::create(path);
  ASSERT_TRUE(out);
  std::size_t at = 0;
  for (std::size_t piece : {512u, 8192u, 70'000u, 3u, 200'000u}) {
    while (at + piece <= 1'000'000) {
      ASSERT_TRUE(out->append(std::span<const std::uint8_t>(expected.data() + at, piece)));
      at += piece;
    }
  }
  const std::size_t tail = expected.size() - at;
  auto space = out->append_space(59'000 + tail % 1000);
  ASSERT_TRUE(space);
  std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), space->size(), space->begin());
  at += space->size();
  // The last 10,000 bytes stay buffered.
  for (; at < expected.size(); at += 1000) {
    if (at == expected.size() - 10'000) {
      ASSERT_TRUE(out->flush());
    }
    ASSERT_TRUE(out->append(std::span<const std::uint8_t>(expected.data() + at, 1000)));
  }
  const Binary patch = oracle::pattern_bytes(4096, 11);
  for (std::size_t offset : {std::size_t{100}, std::size_t{500'000}, expected.size() - 12'000, expected.size() - 3000}) {
    const std::size_t n = std::min<std::size_t>(patch.size(), expected.size() - offset);
    ASSERT_TRUE(out->write_at(offset, std::span<const std::uint8_t>(patch.data(), n)));
    std::copy_n(patch.begin(), n, expected.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  EXPECT_EQ(out->position(), expected.size());
  ASSERT_TRUE(out->close());
  std::ifstream in(path, std::ios::binary);
  const Binary written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == expected);
}

// Every AMap page marks exactly the 64-byte slots of its interval that
// were allocated (the map pages among them) and the header's free total
// counts the others, whatever the sizes and alignments mixed: checked one
// slot at a time against the allocations made.
TEST(AllocationMaps, MarkTheAllocatedSlotsOfEachInterval) {
  TempDir dir;
  const fs::path path = dir.path() / "maps.bin";
  auto out = NdbFileWriter::create(path);
  ASSERT_TRUE(out);
  AllocationMaps maps;
  ASSERT_TRUE(maps.start(*out));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // offset, size
  const std::pair<std::uint64_t, std::uint64_t> kinds[] = {{64, 64},  {8192, 64}, {512, 512}, {192, 64},
                                                           {576, 64}, {4160, 64}, {128, 64},  {512, 64}};
  for (std::size_t i = 0; i < 1600; ++i) {
    const auto [size, alignment] = kinds[(i * 5 + i / 7) % std::size(kinds)];
    auto at = maps.allocate(*out, size, alignment);
    ASSERT_TRUE(at);
    ASSERT_EQ(*at % alignment, 0u);
    ASSERT_TRUE(out->append_zeros(size));
    taken.emplace_back(*at, size);
  }
  auto totals = maps.finish(*out);
  ASSERT_TRUE(totals);
  ASSERT_TRUE(out->close());
  std::ifstream in(path, std::ios::binary);
  const Binary file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), totals->file_length);
  const std::uint64_t intervals = (file.size() - kFirstAmapOffset) / kAmapInterval;
  ASSERT_GE(intervals, 9u);  // a second PMap page is among them
  std::vector<bool> used(intervals * kAmapInterval / 64);
  auto use = [&](std::uint64_t offset, std::uint64_t size) {
    for (std::uint64_t slot = (offset - kFirstAmapOffset) / 64; slot < (offset + size - kFirstAmapOffset) / 64; ++slot)
      used[slot] = true;
  };
  for (const auto& [offset, size] : taken) use(offset, size);
  for (std::uint64_t k = 0; k < intervals; ++k) use(kFirstAmapOffset + k * kAmapInterval, k % 8 == 0 ? 1024 : 512);
  std::uint64_t free_bytes = 0;
  for (std::uint64_t k = 0; k < intervals; ++k) {
    const std::uint8_t* page = file.data() + kFirstAmapOffset + k * kAmapInterval;
    EXPECT_EQ(page[496], kPageAmap) << k;
    for (std::uint64_t s = 0; s < kAmapInterval / 64; ++s) {
      const bool set = (page[s / 8] & (0x80 >> (s % 8))) != 0;
      ASSERT_EQ(set, used[k * kAmapInterval / 64 + s]) << "interval " << k << " slot " << s;
      if (!set) free_bytes += 64;
    }
  }
  EXPECT_EQ(totals->free_bytes, free_bytes);
  EXPECT_EQ(totals->last_amap, kFirstAmapOffset + (intervals - 1) * kAmapInterval);
}

TEST(NdbFileWriter, FailedWriteOnTheWritingThreadIsReportedByClose) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto out = NdbFileWriter::create("/dev/full");
  ASSERT_TRUE(out);
  const Binary data = oracle::pattern_bytes(8192, 5);
  for (int i = 0; i < 64; ++i)
    if (!out->append(data)) break;
  auto closed = out->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::Io);
}

TEST(HeapBuilder, OpensBlocksByCountAndSizeAndAddsFillerForOddEnds) {
  struct Case {
    std::size_t allocation_size;
    std::size_t allocations;
    std::uint32_t last_hid;
  };
  // A block takes 2,039 allocations (one slot stays for a filler) and
  // 8,176 bytes with its page map.
  const Case cases[] = {
      {1, 2039, make_hid(0, 2039)},
      {1, 2040, make_hid(1, 1)},
      {3580, 2, make_hid(0, 2)},
      {3580, 3, make_hid(1, 1)},
  };
  for (const auto& c : cases) {
    HeapBuilder heap(kClientPropertyContext);
    std::vector<std::uint8_t> bytes(c.allocation_size, 0xAB);
    std::uint32_t hid = 0;
    for (std::size_t i = 0; i < c.allocations; ++i) hid = *heap.alloc(bytes);
    EXPECT_EQ(hid, c.last_hid) << c.allocation_size << " x " << c.allocations;
    for (const auto& block : std::move(heap).into_blocks()) {
      EXPECT_LE(block.size(), kMaxBlockData);
      EXPECT_EQ(load_le<std::uint16_t>(block.data()) % 2, 0u);  // page map at an even offset
    }
  }
  HeapBuilder heap(kClientPropertyContext);
  EXPECT_FALSE(heap.alloc(std::vector<std::uint8_t>(3581)));
}

TEST(HeapBuilder, OddAllocationKeepsItsLength) {
  HeapBuilder heap(kClientTableContext);
  const std::uint8_t three[3] = {1, 2, 3};
  ASSERT_EQ(*heap.alloc(three), 0x20u);
  heap.set_user_root(0x20);
  const auto blocks = std::move(heap).into_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  // 12-byte header, 3 data bytes, a 1-byte filler allocation, page map at 16.
  ASSERT_EQ(load_le<std::uint16_t>(b.data()), 16);
  EXPECT_EQ(b[2], 0xEC);
  EXPECT_EQ(b[3], 0x7C);
  EXPECT_EQ(load_le<std::uint32_t>(b.data() + 4), 0x20u);
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 16), 2);   // cAlloc: the value and the filler
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 20), 12);  // allocation 1 starts at 12
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 22), 15);  // and ends at 15: three bytes
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 24), 16);
}

TEST(PropertyContext, LargeValuesMoveToLtpSubnodesAndManyRecordsGetIndexLevels) {
  PropertyBag bag;
  bag[0x10000102] = PropEntry{PropValue(Binary(3580, 1)), 0x10000102};
  bag[0x10010102] = PropEntry{PropValue(Binary(3581, 2)), 0x10010102};
  bag[0x10020102] = PropEntry{PropValue(Binary(9000, 3)), 0x10020102};
  auto image = build_property_context(bag, 3580);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->subnodes.size(), 2u);
  EXPECT_EQ(image->subnodes[0].nid, 0x821Fu);
  EXPECT_EQ(image->subnodes[0].payload.size(), 3581u);
  EXPECT_EQ(image->subnodes[1].nid, 0x823Fu);

  // 448 records need two leaves; the BTH header says one index level.
  PropertyBag many;
  for (std::uint16_t i = 0; i < 448; ++i) {
    const PropTag tag = make_prop_tag(static_cast<std::uint16_t>(0x6000 + i), 0x0003);
    many[tag] = PropEntry{PropValue(std::int32_t{i}), tag};
  }
  auto big = build_property_context(many);
  ASSERT_TRUE(big);
  const auto& block = big->heap_blocks.at(0);
  const std::uint32_t root = load_le<std::uint32_t>(block.data() + 4);
  const std::size_t index = (root >> 5) & 0x7FF;
  const std::uint16_t map = load_le<std::uint16_t>(block.data());
  const std::uint16_t header_at = load_le<std::uint16_t>(block.data() + map + 4 + 2 * (index - 1));
  EXPECT_EQ(block[header_at], 0xB5);
  EXPECT_EQ(block[header_at + 3], 1);  // bIdxLevels
}

TEST(TableLayout, GroupEndsFollowCellSizes) {
  struct Case {
    std::span<const ColumnDesc> columns;
    std::uint16_t end_4b, end_1b, row_size;
  };
  const Case cases[] = {
      {kHierarchyColumns, 28, 29, 30},
      {kContentsColumns, 56, 56, 58},
      {kAttachmentColumns, 40, 40, 42},
      {kRecipientColumns, 32, 33, 35},
  };
  for (const auto& c : cases) {
    const auto layout = TableLayout::of(c.columns);
    EXPECT_EQ(layout.end_4b, c.end_4b);
    EXPECT_EQ(layout.end_1b, c.end_1b);
    EXPECT_EQ(layout.row_size, c.row_size);
    EXPECT_EQ(c.columns[0].tag, 0x67F20003u) << "rows must start with their row id";
  }
  EXPECT_EQ(row_matrix_nid(0x692), 0x69Fu);
  EXPECT_EQ(row_matrix_nid(0x801F), 0x803Fu);
}

// A row given by its values encodes as the same row given as a map: every
// cell kind, a value left null, a column with no value, a tag no column has.
TEST(EncodedRow, ValuesEncodeAsTheSameRowAsAMap) {
  const std::vector<PropEntry> rows[] = {
      {{PropValue(std::int32_t{1}), 0x67F20003},
       {PropValue(std::int32_t{1}), 0x67F30003},
       {PropValue(std::int32_t{2}), 0x0C150003},
       {PropValue(std::string("Ana B\xc3\xa9")), 0x3001001F},
       {PropValue(std::string("ana@example.org")), 0x3003001F},
       {PropValue(std::string("SMTP")), 0x3002001F},
       {PropValue(true), 0x0E0F000B}},
      {{PropValue(std::int32_t{7}), 0x67F20003},
       {PropValue(Binary{1, 2, 3, 4}), 0x0FFF0102},
       {PropValue(), 0x3001001F},
       {PropValue(std::string()), 0x3003001F},
       {PropValue(false), 0x0E0F000B},
       {PropValue(std::int32_t{9}), 0x00170003}},
  };
  const auto layout = TableLayout::of(kRecipientColumns);
  std::uint32_t row_id = 0;
  for (const auto& values : rows) {
    ++row_id;
    TableRow map;
    map[0] = PropValue(row_id);
    for (const PropEntry& e : values) map[e.tag] = e.value;
    const EncodedRow expected = encode_row(layout, map);
    const EncodedRow got = encode_row(layout, row_id, values);
    EXPECT_EQ(got.row_id, expected.row_id);
    EXPECT_EQ(got.fixed, expected.fixed);
    ASSERT_EQ(got.cells.size(), expected.cells.size());
    for (std::size_t i = 0; i < got.cells.size(); ++i) {
      EXPECT_EQ(got.cells[i].column, expected.cells[i].column);
      EXPECT_EQ(got.cells[i].bytes, expected.cells[i].bytes);
    }
  }
}

}  // namespace
}  // namespace qx

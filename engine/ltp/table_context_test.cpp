#include "engine/ltp/table_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/messaging/indexed.h"
#include "tests/fake_archive.h"
#include "tests/samples.h"

namespace qx {
namespace {

using testing::Bytes8;
using testing::FakeArchive;
using testing::HeapBuilder;
using testing::put16;
using testing::put32;
using testing::put64;
using testing::TcColumn;

// Rows of 16 bytes: PT_LONG row id at 0, PT_LONG at 4, PT_DOUBLE at 8...
// laid out per test; the CEB follows the data.
struct TableFixture {
  FakeArchive archive;
  Nid table_nid = 0x802E;

  // Adds a table node whose matrix is the given blocks of a subnode (one
  // block: kept in the heap when `in_heap`).
  void add(const std::vector<TcColumn>& columns, std::uint16_t row_size,
           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& row_index, const std::vector<Bytes8>& matrix,
           bool in_heap = false) {
    HeapBuilder heap(0x7C);
    std::uint32_t index_hid = 0;
    if (!row_index.empty()) {
      const std::uint32_t leaf = heap.add(testing::row_index_leaf(row_index));
      index_hid = heap.add(testing::bth_header(4, 4, 0, leaf));
    }
    std::uint32_t rows_hnid = 0;
    Bid subnode_bid = 0;
    if (in_heap) {
      rows_hnid = heap.add(matrix.at(0));
    } else if (!matrix.empty()) {
      const Nid matrix_nid = 0x3F;
      std::vector<Bid> blocks;
      Bid bid = 0x100;
      for (const Bytes8& block : matrix) blocks.push_back(archive.add_block(bid += 4, block));
      const Bid data = blocks.size() == 1 ? blocks[0] : archive.add_xblock(0x202, 1, blocks);
      subnode_bid = archive.add_subnode_block(0x206, {{matrix_nid, data, 0}});
      rows_hnid = matrix_nid;
    }
    heap.set_root(heap.add(testing::tc_info(columns, row_size, index_hid, rows_hnid)));
    archive.add_block(0x08, heap.finish());
    archive.add_node(table_nid, 0x08, subnode_bid);
  }

  std::vector<TableRow> rows() {
    auto opened = archive.open();
    const std::optional<NbtEntry> node = opened->index.nbt.find(table_nid);
    auto rows = read_table_context(opened->reader, node->subnode_bid, node->data_bid);
    EXPECT_TRUE(rows) << rows.error().render();
    auto nids = read_table_row_nids(opened->reader, node->subnode_bid, node->data_bid);
    EXPECT_TRUE(nids);
    // The folder walk's shortcut agrees with the rows.
    std::vector<Nid> expected;
    for (const TableRow& row : *rows) expected.push_back(row_nid(row));
    EXPECT_EQ(*nids, expected);
    return *rows;
  }
};

// A 9-byte row: row id, value, then the CEB (TCI_bm 9).
Bytes8 row(std::uint32_t id, std::uint32_t value, std::uint8_t ceb) {
  Bytes8 r(9, 0);
  put32(r, 0, id);
  put32(r, 4, value);
  r[8] = ceb;
  return r;
}

const std::vector<TcColumn> kIdAndValue = {{0x67F20003, 0, 4, 0}, {0x00170003, 4, 4, 1}};

TEST(TableContext, EachMatrixBlockHoldsWholeRows) {
  // Rows of 9 bytes. A block of 8176 bytes holds 908 rows and 4 bytes of
  // padding; rows cut across the joined blocks would misread everything in
  // the second block.
  TableFixture t;
  Bytes8 first, second;
  for (std::uint32_t i = 0; i < 908; ++i) {
    Bytes8 r = row(0x1000 + 32 * i, i, 0xC0);
    first.insert(first.end(), r.begin(), r.end());
  }
  first.resize(8176, 0xEE);  // padding at the block's end
  for (std::uint32_t i = 908; i < 920; ++i) {
    Bytes8 r = row(0x1000 + 32 * i, i, 0xC0);
    second.insert(second.end(), r.begin(), r.end());
  }
  t.add(kIdAndValue, 9, {}, {first, second});
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 920u);
  for (std::uint32_t i = 0; i < 920; ++i) {
    EXPECT_EQ(row_nid(rows[i]), 0x1000 + 32 * i) << i;
    EXPECT_EQ(rows[i].at(0x00170003), PropValue(static_cast<std::int32_t>(i))) << i;
  }
}

TEST(TableContext, CellExistenceReadsEachColumnsBitMostSignificantFirst) {
  // iBit 0 is bit 0x80 of CEB byte 0, iBit 1 is 0x40.
  TableFixture t;
  Bytes8 matrix;
  for (std::uint8_t ceb : {0xC0, 0x80, 0x40, 0x01, 0x00}) {
    Bytes8 r = row(0x24, 7, ceb);
    matrix.insert(matrix.end(), r.begin(), r.end());
  }
  t.add(kIdAndValue, 9, {}, {matrix}, /*in_heap=*/true);
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 5u);
  const bool has_id[] = {true, true, false, false, false};
  const bool has_value[] = {true, false, true, false, false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].contains(0x67F20003), has_id[i]) << i;
    EXPECT_EQ(rows[i].contains(0x00170003), has_value[i]) << i;
  }
}

TEST(TableContext, DecodesCellsByType) {
  TableFixture t;
  const std::vector<TcColumn> columns = {
      {0x67F20003, 0, 4, 0},  {0x81020005, 4, 8, 1},  {0x00140014, 12, 8, 2}, {0x00060006, 20, 8, 3},
      {0x00070007, 28, 8, 4}, {0x00040004, 36, 4, 5}, {0x00050002, 40, 2, 6}, {0x0E060040, 44, 8, 7},
      {0x0E070040, 52, 8, 8}, {0x0037001F, 60, 4, 9}, {0x0E1B000B, 64, 1, 10}, {0x3001001F, 65, 4, 11},
  };
  // The subject string lives in the table's own heap: build the row after
  // knowing its HID (the fixture adds the row index and TCINFO after it).
  Bytes8 r(72, 0);
  put32(r, 0, 0x44);
  double percent = 0.5, apptime = 2.25;
  std::uint64_t raw;
  std::memcpy(&raw, &percent, 8);
  put64(r, 4, raw);
  put64(r, 12, 0xFFFFFFFF00000001ull);
  put64(r, 20, 1234500);
  std::memcpy(&raw, &apptime, 8);
  put64(r, 28, raw);
  float f = -2.5f;
  std::uint32_t fbits;
  std::memcpy(&fbits, &f, 4);
  put32(r, 36, fbits);
  put16(r, 40, 0xFFFE);
  put64(r, 44, 116'444'736'000'000'000ull);
  put64(r, 52, 0);  // a zero time: absent
  put32(r, 60, 0x20);  // the first allocation (the matrix itself): read as text
  r[64] = 1;
  put32(r, 65, 0x7E0);  // unresolvable: absent
  r[70] = 0xFF;
  r[71] = 0xF0;  // CEB: all twelve columns
  t.add(columns, 72, {}, {r}, /*in_heap=*/true);
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 1u);
  const TableRow& row0 = rows[0];
  EXPECT_EQ(row0.at(0), PropValue(std::uint32_t{0x44}));
  EXPECT_EQ(row0.at(0x81020005), PropValue(0.5));
  EXPECT_EQ(row0.at(0x00140014), PropValue(static_cast<std::int64_t>(0xFFFFFFFF00000001ull)));
  EXPECT_EQ(row0.at(0x00060006), PropValue(std::int64_t{1234500}));
  EXPECT_EQ(row0.at(0x00070007), PropValue(2.25));
  EXPECT_EQ(row0.at(0x00040004), PropValue(-2.5f));
  EXPECT_EQ(row0.at(0x00050002), PropValue(std::int16_t{-2}));
  EXPECT_EQ(row0.at(0x0E060040), PropValue(DateTime{0, 0}));
  EXPECT_FALSE(row0.contains(0x0E070040));
  EXPECT_EQ(row0.at(0x0E1B000B), PropValue(true));
  EXPECT_FALSE(row0.contains(0x3001001F));
}

TEST(TableContext, RowIdsComeFromTheIndexThenTheRowItself) {
  // Three rows; the index holds (0x24 -> row 5) and (0x44 -> row 1).
  TableFixture t;
  Bytes8 matrix;
  for (std::uint32_t first : {0x11u, 0x22u, 0x33u}) {
    Bytes8 r = row(first, 0, 0x40);  // row id column absent
    matrix.insert(matrix.end(), r.begin(), r.end());
  }
  t.add(kIdAndValue, 9, {{0x24, 5}, {0x44, 1}, {0, 2}}, {matrix}, true);
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at(0), PropValue(std::uint32_t{0x24}));
  EXPECT_EQ(rows[0].at(kPidTagLtpRowId), PropValue(std::int32_t{0x24}));
  EXPECT_EQ(rows[1].at(0), PropValue(std::uint32_t{0x44}));
  EXPECT_EQ(rows[2].at(0), PropValue(std::uint32_t{0x33}));
  EXPECT_FALSE(rows[2].contains(kPidTagLtpRowId));
}

TEST(TableContext, WithoutAMatrixTheIndexGivesTheRows) {
  TableFixture t;
  t.add(kIdAndValue, 9, {{0x2224, 0}, {0x2244, 1}}, {});
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (TableRow{{0, PropValue(std::uint32_t{0x2244})}, {kPidTagLtpRowId, PropValue(std::int32_t{0x2244})}}));
}

TEST(TableContext, EightBitCellsUseTheRowsCodePage) {
  // Subject (PT_STRING8) at 0, PR_MESSAGE_CODEPAGE at 4; CEB at 8.
  TableFixture t;
  const std::vector<TcColumn> columns = {{0x0037001E, 0, 4, 0}, {0x3FFD0003, 4, 4, 1}};
  // The fixture adds the matrix as the first allocation, so the subject is
  // the second: HID 0x40.
  Bytes8 matrix(18, 0);
  put32(matrix, 0, 0x40);
  put32(matrix, 4, 1251);
  matrix[8] = 0xC0;
  put32(matrix, 9, 0x40);
  matrix[17] = 0x80;  // no code page in the second row
  HeapBuilder heap(0x7C);
  const std::uint32_t rows_hid = heap.add(matrix);
  const std::uint32_t text = heap.add({0xCF, 0xF0, 0xE8});
  ASSERT_EQ(text, 0x40u);
  heap.set_root(heap.add(testing::tc_info(columns, 9, 0, rows_hid)));
  t.archive.add_block(0x08, heap.finish());
  t.archive.add_node(t.table_nid, 0x08);
  auto opened = t.archive.open();
  auto rows = read_table_context(opened->reader, 0, 0x08);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at(0x0037001E), PropValue("\xD0\x9F\xD1\x80\xD0\xB8"));
  EXPECT_EQ((*rows)[1].at(0x0037001E), PropValue("\xC3\x8F\xC3\xB0\xC3\xA8"));
  // Left out of the kept columns, the code page still decodes the row.
  const PropTag subject_only[] = {0x0037001E};
  auto kept = read_table_context(opened->reader, 0, 0x08, subject_only);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0], (TableRow{{0, PropValue(std::uint32_t{0x40})}, {0x0037001E, PropValue("\xD0\x9F\xD1\x80\xD0\xB8")}}));
  opened->reader.default_code_page = 1251;  // the store's
  rows = read_table_context(opened->reader, 0, 0x08);
  EXPECT_EQ((*rows)[1].at(0x0037001E), PropValue("\xD0\x9F\xD1\x80\xD0\xB8"));
}

TEST(TableContext, CellsTooLargeForTheHeapComeFromSubnodes) {
  // Subject (PT_UNICODE) at 0, body (PT_STRING8) at 4, attachment (PT_BINARY)
  // at 8; CEB at 12. The cells name subnodes 0x21F, 0x23F and 0x25F; the
  // second row names one that is missing, which leaves its cell absent.
  TableFixture t;
  const std::vector<TcColumn> columns = {{0x0037001F, 0, 4, 0}, {0x1000001E, 4, 4, 1}, {0x37010102, 8, 4, 2}};
  Bytes8 matrix(26, 0);
  put32(matrix, 0, 0x21F);
  put32(matrix, 4, 0x23F);
  put32(matrix, 8, 0x25F);
  matrix[12] = 0xE0;
  put32(matrix, 13, 0x27F);
  matrix[25] = 0x80;
  HeapBuilder heap(0x7C);
  const std::uint32_t rows_hid = heap.add(matrix);
  heap.set_root(heap.add(testing::tc_info(columns, 13, 0, rows_hid)));
  std::string long_subject(4000, 'x');
  const Bytes8 wide = testing::utf16(long_subject);
  const Bytes8 eight_bit(4000, 0xE8);  // windows-1252 e-grave
  const Bytes8 bytes(3600, 0x5A);
  t.archive.add_block(0x08, heap.finish());
  const Bid subnodes = t.archive.add_subnode_block(
      0x206, {{0x21F, t.archive.add_block(0x104, wide), 0}, {0x23F, t.archive.add_block(0x108, eight_bit), 0},
              {0x25F, t.archive.add_block(0x10C, bytes), 0}});
  t.archive.add_node(t.table_nid, 0x08, subnodes);
  auto opened = t.archive.open();
  auto rows = read_table_context(opened->reader, subnodes, 0x08);
  ASSERT_TRUE(rows) << rows.error().render();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at(0x0037001F), PropValue(long_subject));
  std::string e_grave;
  for (int i = 0; i < 4000; ++i) e_grave += "\xC3\xA8";
  EXPECT_EQ((*rows)[0].at(0x1000001E), PropValue(e_grave));
  EXPECT_EQ((*rows)[0].at(0x37010102), PropValue(Binary(bytes.begin(), bytes.end())));
  EXPECT_FALSE((*rows)[1].contains(0x0037001F));
}

TEST(TableContext, RowShortcutAgreesOnEverySampleTable) {
  namespace fs = std::filesystem;
  QX_SKIP_WITHOUT_SAMPLES();
  int tables = 0;
  for (const auto& entry : fs::recursive_directory_iterator(QX_SAMPLES_DIR)) {
    if (entry.path().extension() != ".pst") continue;
    auto store = open_indexed_store_blocking(entry.path(), 0);
    if (!store) continue;
    auto source = open_pst_source(store->input);
    PstReader reader = store->make_reader(*source);
    for (const NbtEntry node : store->index.nbt) {
      const auto type = nid_type(node.nid);
      if (type != 0x0D && type != 0x0E && type != 0x0F) continue;
      auto rows = read_table_context(reader, node.subnode_bid, node.data_bid);
      auto nids = read_table_row_nids(reader, node.subnode_bid, node.data_bid);
      ASSERT_EQ(rows.has_value(), nids.has_value());
      if (!rows) continue;
      std::vector<Nid> expected;
      for (const TableRow& row : *rows) expected.push_back(row_nid(row));
      EXPECT_EQ(*nids, expected) << entry.path() << " table " << node.nid;
      // Reading only some columns gives the same cells of those columns.
      const PropTag some[] = {0x0037001F, 0x0037001E, 0x3001001F, 0x0E080003, 0x0FFF0102};
      auto kept = read_table_context(reader, node.subnode_bid, node.data_bid, some);
      ASSERT_TRUE(kept);
      ASSERT_EQ(kept->size(), rows->size());
      for (std::size_t i = 0; i < rows->size(); ++i) {
        TableRow expected_row = (*rows)[i];
        std::erase_if(expected_row, [&](const auto& cell) {
          return cell.first != 0 && std::find(std::begin(some), std::end(some), cell.first) == std::end(some);
        });
        EXPECT_EQ((*kept)[i], expected_row) << entry.path() << " table " << node.nid << " row " << i;
      }
      // With the row id beside the row: the same cells, key 0 moved out.
      auto by_id = read_table_context_by_id(reader, node.subnode_bid, node.data_bid, some);
      ASSERT_TRUE(by_id);
      ASSERT_EQ(by_id->size(), kept->size());
      for (std::size_t i = 0; i < kept->size(); ++i) {
        TableRow expected_row = (*kept)[i];
        std::uint32_t expected_id = 0;
        if (auto it = expected_row.find(0); it != expected_row.end()) {
          expected_id = *it->second.get_if<std::uint32_t>();
          expected_row.erase(it);
        }
        EXPECT_EQ((*by_id)[i].id, expected_id) << entry.path() << " table " << node.nid << " row " << i;
        EXPECT_EQ((*by_id)[i].row, expected_row) << entry.path() << " table " << node.nid << " row " << i;
      }
      ++tables;
    }
  }
  EXPECT_GT(tables, 500);
}

}  // namespace
}  // namespace qx

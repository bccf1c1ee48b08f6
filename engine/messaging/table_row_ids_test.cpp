// The folder walk takes a contents table's row ids without loading the
// table (read_table_row_nids); the whole table's rows (read_table_context)
// are the reference it must match, id for id, on tables the writer makes at
// every matrix shape and on damaged copies of one.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/common/binary_reader.h"
#include "engine/ltp/heap.h"
#include "engine/ltp/table_context.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/ndb/ndb_crypt.h"

namespace qx {
namespace {

using namespace testing_fixture;

// How a table's row matrix is stored (the writer always gives it a
// subnode; a matrix in the heap is the table tests' case).
enum class Matrix { InHeap, OneBlock, Xblock, Xxblock };

// A folder of `count` messages written and opened, with its contents table.
struct WrittenFolder {
  std::filesystem::path pst;
  IndexedStore store;
  Nid folder = 0;
  NbtEntry table;

  void write(const std::filesystem::path& path, std::size_t count) {
    pst = path;
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Big", "IPF.Note"));
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(session->add_message(stored_message("m" + std::to_string(i))));
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(session->finalize());
    open();
  }

  void open() {
    auto opened = open_indexed_store_blocking(pst, 0);
    ASSERT_TRUE(opened) << opened.error().render();
    store = std::move(*opened);
    folder = folder_named(store, "Big").nid;
    const std::optional<NbtEntry> node = store.index.nbt.find(nid_with_type(folder, kNidTypeContentsTable));
    ASSERT_TRUE(node);
    table = *node;
  }

  // The data tree of the matrix: the largest subnode of the table.
  std::optional<Bid> matrix_bid(PstReader& reader) {
    auto subnodes = reader.read_subnode_entries(table.subnode_bid);
    if (!subnodes || subnodes->empty()) return std::nullopt;
    std::optional<Bid> best;
    std::uint64_t best_size = 0;
    for (const SubnodeEntry& entry : *subnodes) {
      const std::uint64_t size = reader.data_tree_size(entry.data_bid, 0);
      if (size > best_size) best = entry.data_bid, best_size = size;
    }
    return best;
  }

  Matrix shape(PstReader& reader) {
    const auto bid = matrix_bid(reader);
    if (!bid) return Matrix::InHeap;
    const auto entry = reader.index->bbt.find(*bid);
    if (!entry || !bid_is_internal(entry->bid)) return Matrix::OneBlock;
    auto root = read_block(reader, *entry);
    return root && root->size() > 1 && (*root)[1] == 2 ? Matrix::Xxblock : Matrix::Xblock;
  }
};

// The ids both ways, or both errors with the same text.
void expect_ids_match_rows(PstReader& reader, const NbtEntry& table, const std::string& label) {
  auto rows = read_table_context(reader, table.subnode_bid, table.data_bid);
  auto nids = read_table_row_nids(reader, table.subnode_bid, table.data_bid);
  ASSERT_EQ(rows.has_value(), nids.has_value()) << label;
  if (!rows) {
    EXPECT_EQ(nids.error().render(), rows.error().render()) << label;
    return;
  }
  std::vector<Nid> expected;
  for (const TableRow& row : *rows) expected.push_back(row_nid(row));
  EXPECT_EQ(*nids, expected) << label;
}

TEST(TableRowIds, LeanReadingGivesTheTablesIdsInOrderAtEveryMatrixShape) {
  struct Case {
    std::size_t messages;
    Matrix shape;
  } const cases[] = {{3, Matrix::OneBlock}, {3000, Matrix::Xblock}, {160000, Matrix::Xxblock}};
  TempDir dir;
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.messages) + " messages";
    WrittenFolder written;
    written.write(dir.path / (std::to_string(c.messages) + ".pst"), c.messages);
    if (HasFatalFailure()) return;
    auto source = open_pst_source(written.store.input);
    ASSERT_TRUE(source);
    PstReader reader = written.store.make_reader(*source);
    EXPECT_EQ(written.shape(reader), c.shape) << label;
    expect_ids_match_rows(reader, written.table, label);
    auto nids = read_table_row_nids(reader, written.table.subnode_bid, written.table.data_bid);
    ASSERT_TRUE(nids);
    EXPECT_EQ(nids->size(), c.messages) << label;
    EXPECT_EQ(folder_named(written.store, "Big").message_nids, *nids) << label;
  }
}

// Rewrites one block of the file with `change` applied to its decoded bytes.
void patch_block(const std::filesystem::path& pst, PstReader& reader, const BbtEntry& entry,
                 const std::function<void(std::vector<std::uint8_t>&)>& change) {
  auto bytes = read_block(reader, entry);
  ASSERT_TRUE(bytes);
  change(*bytes);
  if (!bid_is_internal(entry.bid)) ndb_encode_block(*bytes, reader.crypt_method, static_cast<std::uint32_t>(entry.bid));
  std::fstream file(pst, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(entry.offset));
  file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

TEST(TableRowIds, DamagedTablesGiveTheWholeReadingsIdsOrItsError) {
  // A folder of 3,000 messages: a heap of several blocks (the row index a
  // BTH with index levels) and a matrix of several blocks under an XBLOCK.
  TempDir dir;
  WrittenFolder written;
  written.write(dir.path / "damaged.pst", 3000);
  if (HasFatalFailure()) return;
  const std::filesystem::path pristine = dir.path / "pristine.pst";
  std::filesystem::copy_file(written.pst, pristine);

  std::vector<BbtEntry> heap_blocks, matrix_blocks;
  {
    auto source = open_pst_source(written.store.input);
    ASSERT_TRUE(source);
    PstReader reader = written.store.make_reader(*source);
    heap_blocks = *reader.data_tree_leaves(written.table.data_bid);
    matrix_blocks = *reader.data_tree_leaves(*written.matrix_bid(reader));
  }
  ASSERT_GE(heap_blocks.size(), 2u);
  ASSERT_GE(matrix_blocks.size(), 3u);

  // Where the row index lies: its BTH header and first leaf, as (heap
  // block, offset in it).
  std::pair<std::size_t, std::size_t> index_header, index_leaf;
  std::size_t leaf_bytes = 0;
  {
    auto source = open_pst_source(written.store.input);
    ASSERT_TRUE(source);
    PstReader reader = written.store.make_reader(*source);
    auto heap = read_hn_block(*reader.read_node_data(written.table.data_bid));
    ASSERT_TRUE(heap);
    auto where = [&](std::span<const std::uint8_t> bytes) {
      for (std::size_t k = 0; k < heap->blocks.size(); ++k) {
        const auto& block = heap->blocks[k];
        if (bytes.data() >= block.data() && bytes.data() < block.data() + block.size())
          return std::pair<std::size_t, std::size_t>{k, static_cast<std::size_t>(bytes.data() - block.data())};
      }
      return std::pair<std::size_t, std::size_t>{0, 0};
    };
    auto info = heap->view(heap->user_root);
    ASSERT_TRUE(info && info->size() >= 22);
    auto header = heap->view(load_le<std::uint32_t>(info->data() + 10));
    ASSERT_TRUE(header && header->size() >= 8);
    ASSERT_GE((*header)[3], 1) << "a row index with index levels";
    index_header = where(*header);
    auto root = heap->view(load_le<std::uint32_t>(header->data() + 4));
    ASSERT_TRUE(root);
    auto leaf = heap->view(load_le<std::uint32_t>(root->data() + 4));
    ASSERT_TRUE(leaf);
    index_leaf = where(*leaf);
    leaf_bytes = leaf->size();
  }

  using Change = std::function<void(std::vector<std::uint8_t>&)>;
  const Change zero = [](std::vector<std::uint8_t>& b) { std::fill(b.begin(), b.end(), 0); };
  const Change zero_page_map = [](std::vector<std::uint8_t>& b) { b[0] = b[1] = 0; };
  const Change scramble = [](std::vector<std::uint8_t>& b) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(b[i] * 31 + i * 7 + 3);
  };
  const Change zero_first_rows = [](std::vector<std::uint8_t>& b) { std::fill(b.begin(), b.begin() + 2000, 0); };
  // The row index without its root: every row's id from its first bytes.
  const Change no_index = [&](std::vector<std::uint8_t>& b) { store_le<std::uint32_t>(b.data() + index_header.second + 4, 0); };
  // Every record of the first leaf naming row 5: the last one it names wins.
  const Change one_row_number = [&](std::vector<std::uint8_t>& b) {
    for (std::size_t at = 0; at + 8 <= leaf_bytes; at += 8) store_le<std::uint32_t>(b.data() + index_leaf.second + at + 4, 5);
  };
  // The first leaf's ids out of order and some 0.
  const Change shuffled_ids = [&](std::vector<std::uint8_t>& b) {
    std::uint8_t* leaf = b.data() + index_leaf.second;
    for (std::size_t at = 0; at + 16 <= leaf_bytes; at += 16) {
      for (int k = 0; k < 4; ++k) std::swap(leaf[at + k], leaf[at + 8 + k]);
      if (at % 48 == 0) store_le<std::uint32_t>(leaf + at, 0);
    }
  };
  struct Damage {
    std::string what;
    std::vector<std::pair<BbtEntry, Change>> patches;
    std::optional<std::uint64_t> file_length;  // the file seen shorter than it is
    std::optional<Bid> moved_out;               // a block the BBT places past the file's end
  };
  std::vector<Damage> damages;
  const BbtEntry header_block = heap_blocks[index_header.first], leaf_block = heap_blocks[index_leaf.first];
  damages.push_back({"row index without root", {{header_block, no_index}}, {}, {}});
  damages.push_back({"row index without root, first rows zeroed",
                     {{header_block, no_index}, {matrix_blocks[0], zero_first_rows}}, {}, {}});
  damages.push_back({"row index naming one row number", {{leaf_block, one_row_number}}, {}, {}});
  damages.push_back({"row index with shuffled ids", {{leaf_block, shuffled_ids}}, {}, {}});
  damages.push_back({"row index with shuffled ids, first rows zeroed",
                     {{leaf_block, shuffled_ids}, {matrix_blocks[0], zero_first_rows}}, {}, {}});
  damages.push_back({"matrix block 1 past the end", {}, {}, matrix_blocks[1].bid});
  damages.push_back({"heap block 1 past the end", {}, {}, heap_blocks[1].bid});
  for (std::size_t b = 0; b < heap_blocks.size(); ++b) {
    damages.push_back({"heap block " + std::to_string(b) + " zeroed", {{heap_blocks[b], zero}}, {}, {}});
    damages.push_back({"heap block " + std::to_string(b) + " scrambled", {{heap_blocks[b], scramble}}, {}, {}});
    damages.push_back({"heap block " + std::to_string(b) + " without page map", {{heap_blocks[b], zero_page_map}}, {}, {}});
    // Rows the row index no longer names, whose first bytes are zero: only
    // their cells can give their ids.
    damages.push_back({"heap block " + std::to_string(b) + " and matrix rows zeroed",
                       {{heap_blocks[b], zero_page_map}, {matrix_blocks[0], zero_first_rows}},
                       {},
                       {}});
  }
  for (std::size_t b : {std::size_t{0}, matrix_blocks.size() / 2, matrix_blocks.size() - 1}) {
    damages.push_back({"matrix block " + std::to_string(b) + " zeroed", {{matrix_blocks[b], zero}}, {}, {}});
    damages.push_back({"matrix block " + std::to_string(b) + " scrambled", {{matrix_blocks[b], scramble}}, {}, {}});
    damages.push_back({"file ends before matrix block " + std::to_string(b), {}, matrix_blocks[b].offset, {}});
  }
  damages.push_back({"file ends before the heap's last block", {}, heap_blocks.back().offset, {}});

  for (const Damage& damage : damages) {
    std::filesystem::copy_file(pristine, written.pst, std::filesystem::copy_options::overwrite_existing);
    {
      auto source = open_pst_source(written.store.input);
      ASSERT_TRUE(source);
      PstReader reader = written.store.make_reader(*source);
      for (const auto& [entry, change] : damage.patches) patch_block(written.pst, reader, entry, change);
    }
    auto source = open_pst_source(written.store.input);
    ASSERT_TRUE(source);
    PstReader reader = written.store.make_reader(*source);
    if (damage.file_length) reader.file_length = *damage.file_length;
    BtreeIndexes moved;
    if (damage.moved_out) {
      moved = written.store.index;
      std::vector<BbtEntry> entries = moved.bbt.to_vector();
      for (BbtEntry& entry : entries)
        if (entry.bid == *damage.moved_out) entry.offset = (reader.file_length + 4096) / 64 * 64;
      moved.bbt = BbtIndex(std::move(entries));
      reader.index = &moved;
    }
    expect_ids_match_rows(reader, written.table, damage.what);
  }
}

}  // namespace
}  // namespace qx

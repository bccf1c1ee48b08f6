/*
 * Writes a table as a heap, a row matrix and subnodes, pulling rows one at a time from a feed so
 * the whole table need not be in memory. The collector is one source of such a feed: it gathers
 * encoded rows, moves them to a file once they pass a limit, and replays them in the order pushed.
 * Rows are pushed first, and the feed is then handed to the table writer. Both sources share the
 * same row form, so the writer does not know where rows come from.
 */
#include "engine/pst_writer/table_writer.h"

#include <algorithm>
#include <cstring>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/ltp/pc_builder.h"

namespace qx {

namespace {

class NdbHeapSink final : public HeapBlockSink {
 public:
  explicit NdbHeapSink(BlockWriter& ndb) : ndb_(ndb) {}
  Result<std::uint64_t> write_heap_block(std::span<const std::uint8_t> block) override {
    return ndb_.write_block(block, false);
  }

 private:
  BlockWriter& ndb_;
};

// Row-index BTH leaves hold at most 440 records (3,520 bytes).
constexpr std::size_t kRowIndexAllocation = 3520;

}  // namespace

// Heap and matrix blocks go out while rows arrive; only the row index and the subnode list grow
// until the end. The returned refs name the heap's data tree and the subnode tree.
Result<NodeRefs> write_table(BlockWriter& ndb, const TableLayout& layout, const RowFeed& rows, std::uint32_t seed) {
  NdbHeapSink sink(ndb);
  StreamingHeap heap(kClientTableContext, sink);
  DataTreeWriter matrix(ndb);
  std::vector<std::uint8_t> matrix_block;
  // At least one row per block, even if the layout reports zero.
  const std::size_t rows_per_block = std::max<std::size_t>(1, layout.rows_per_block());
  matrix_block.reserve(rows_per_block * layout.row_size);
  std::vector<std::uint8_t> index;  // (row id, row number) pairs
  std::vector<SubnodeRef> subnodes;
  std::uint32_t value_counter = kFirstValueSubnodeIndex;
  const std::uint32_t matrix_nid = row_matrix_nid(seed);
  std::uint32_t row_number = 0;

  EncodedRow row;
  for (;;) {
    const bool more = TRY(rows(row));
    if (!more) break;
    for (auto& cell : row.cells) {
      const ColumnDesc& c = layout.columns[cell.column];
      std::uint32_t hnid = 0;
      if (cell.bytes.size() > kMaxHeapAllocation) {
        // A cell too large for the heap lives in a subnode of the table.
        hnid = value_counter++ << 5 | kValueSubnodeType;
        // The matrix is a subnode of this same table, so a value must not take its id. One step is
        // enough, since the next counter value gives a different id.
        if (hnid == matrix_nid) hnid = value_counter++ << 5 | kValueSubnodeType;
        const std::uint64_t bid = TRY(ndb.write_data(cell.bytes));
        subnodes.push_back({hnid, bid, 0});
      } else {
        hnid = TRY(heap.alloc(cell.bytes));
      }
      // The row's fixed part stores only this 4-byte reference for the cell, so columns narrower
      // than that are left untouched.
      if (c.size >= 4) store_le<std::uint32_t>(row.fixed.data() + c.offset, hnid);
    }
    matrix_block.insert(matrix_block.end(), row.fixed.begin(), row.fixed.end());
    // Flushing at a whole number of rows keeps any row from being split across blocks.
    if (matrix_block.size() >= rows_per_block * layout.row_size) {
      TRY(matrix.add_block(matrix_block));
      matrix_block.clear();
    }
    // A row id of zero means none was given, so row number 0 gets id 1, row number 1 gets id 2,
    // and so on.
    const std::uint32_t id = row.row_id ? row.row_id : row_number + 1;
    std::uint8_t rec[8];
    store_le<std::uint32_t>(rec, id);
    store_le<std::uint32_t>(rec + 4, row_number);
    index.insert(index.end(), rec, rec + 8);
    ++row_number;
  }
  if (!matrix_block.empty()) TRY(matrix.add_block(matrix_block));

  // Sort the row index by row id, keeping row order for equal ids.
  bool sorted = true;
  // Each record is 8 bytes, so this compares neighbouring ids. Equal ids count as sorted, and an
  // index already in order skips the sort.
  for (std::size_t i = 8; i < index.size(); i += 8)
    if (load_le<std::uint32_t>(index.data() + i) < load_le<std::uint32_t>(index.data() + i - 8)) sorted = false;
  if (!sorted) {
    std::vector<std::uint64_t> packed(index.size() / 8);
    for (std::size_t i = 0; i < packed.size(); ++i) {
      // The id fills the high half and the row number the low half: id 5 at row 2 packs to
      // 0x0000000500000002.
      packed[i] = std::uint64_t{load_le<std::uint32_t>(index.data() + 8 * i)} << 32 | load_le<std::uint32_t>(index.data() + 8 * i + 4);
    }
    std::stable_sort(packed.begin(), packed.end(), [](std::uint64_t a, std::uint64_t b) { return (a >> 32) < (b >> 32); });
    for (std::size_t i = 0; i < packed.size(); ++i) {
      store_le<std::uint32_t>(index.data() + 8 * i, static_cast<std::uint32_t>(packed[i] >> 32));
      store_le<std::uint32_t>(index.data() + 8 * i + 4, static_cast<std::uint32_t>(packed[i]));
    }
  }
  const std::uint32_t row_index = TRY(build_bth(heap, 4, 4, index, kRowIndexAllocation));
  std::uint32_t rows_hnid = 0;
  // A table without rows gets no matrix subnode, and its reference stays 0.
  if (row_number > 0) {
    rows_hnid = matrix_nid;
    const std::uint64_t bid = TRY(matrix.finish());
    subnodes.push_back({rows_hnid, bid, 0});
  }
  // Allocated after the row index and matrix because it records the ids of both; the heap is then
  // finished with it as the root.
  const std::uint32_t tcinfo = TRY(heap.alloc(build_tcinfo(layout, row_index, rows_hnid)));
  const auto blocks = TRY(heap.finish(tcinfo));
  DataTreeWriter data(ndb);
  // The sink has already written these heap blocks, so the tree only records their ids and sizes.
  for (const auto& b : blocks) data.add_written(b.bid, b.size);
  NodeRefs refs;
  refs.data_bid = TRY(data.finish());
  refs.subnode_bid = TRY(ndb.write_subnode_tree(std::move(subnodes)));
  return refs;
}

Result<NodeRefs> write_table(BlockWriter& ndb, const TableLayout& layout, std::span<const TableRow> rows,
                             std::uint32_t seed) {
  std::size_t next = 0;
  RowFeed feed = [&](EncodedRow& out) -> Result<bool> {
    if (next >= rows.size()) return false;
    out = encode_row(layout, rows[next++]);
    return true;
  };
  return write_table(ndb, layout, feed, seed);
}

ContentsRowCollector::ContentsRowCollector(const TableLayout& layout, SpillFolder* spill, std::string file_stem,
                                           std::size_t memory_limit)
    : layout_(layout), spill_(spill), stem_(std::move(file_stem)), limit_(memory_limit) {}

Result<void> ContentsRowCollector::push(const TableRow& row) { return push(encode_row(layout_, row)); }

Result<void> ContentsRowCollector::push(EncodedRow encoded) { return push(encoded, {}); }

// Once the file exists every row goes there, which preserves push order. With a limit of 16, the
// first 16 rows stay in memory and the 17th starts the file; without a present spill folder the
// limit has no effect. A non-empty serial must hold the same bytes that append_to would produce,
// as it is written as is.
Result<void> ContentsRowCollector::push(EncodedRow& encoded, std::span<const std::uint8_t> serial) {
  ++count_;
  if (!file_ && (memory_.size() < limit_ || !spill_ || !spill_->present())) {
    memory_.push_back(std::move(encoded));
    return {};
  }
  if (!file_) TRY(start_file());
  if (serial.empty()) {
    scratch_.clear();
    encoded.append_to(scratch_);
    serial = scratch_;
  }
  return file_->write(serial.data(), serial.size());
}

// Moves the rows held so far to a new rows file; later rows follow them.
Result<void> ContentsRowCollector::start_file() {
  file_.emplace(TRY(RecordFile::create(spill_->file(stem_))));
  for (const auto& r : memory_) {
    scratch_.clear();
    r.append_to(scratch_);
    TRY(file_->write(scratch_.data(), scratch_.size()));
  }
  memory_.clear();
  // Clearing alone would keep the vector's capacity allocated.
  memory_.shrink_to_fit();
  return {};
}

// The feed refers to this collector, which must outlive it. Rows held in memory are moved out as
// they are read, so they can be fed only once.
Result<RowFeed> ContentsRowCollector::feed() {
  memory_pos_ = 0;
  if (!file_) {
    return RowFeed([this](EncodedRow& out) -> Result<bool> {
      if (memory_pos_ >= memory_.size()) return false;
      out = std::move(memory_[memory_pos_++]);
      return true;
    });
  }
  TRY(file_->rewind());
  return RowFeed([this](EncodedRow& out) -> Result<bool> {
    // A row starts with a 4-byte id, a 2-byte fixed size and a 2-byte cell count. Each cell then
    // has a 2-byte column, a 4-byte length and its bytes. With 20 fixed bytes and one 5-byte cell,
    // a row takes 8 + 20 + 6 + 5 = 39 bytes. Running out of data here ends the table; running out
    // later is an error.
    std::uint8_t head[8];
    const bool got = TRY(file_->read(head, 8));
    if (!got) return false;
    const std::size_t fixed_size = load_le<std::uint16_t>(head + 4);
    const std::size_t cell_count = load_le<std::uint16_t>(head + 6);
    out.row_id = load_le<std::uint32_t>(head);
    out.fixed.resize(fixed_size);
    if (fixed_size && !TRY(file_->read(out.fixed.data(), fixed_size)))
      return fail(EngineError::io(IoErrorKind::UnexpectedEof, "rows file ends inside a row"));
    out.cells.resize(cell_count);
    for (auto& cell : out.cells) {
      std::uint8_t h[6];
      if (!TRY(file_->read(h, 6))) return fail(EngineError::io(IoErrorKind::UnexpectedEof, "rows file ends inside a row"));
      cell.column = load_le<std::uint16_t>(h);
      cell.bytes.resize(load_le<std::uint32_t>(h + 2));
      if (!cell.bytes.empty() && !TRY(file_->read(cell.bytes.data(), cell.bytes.size())))
        return fail(EngineError::io(IoErrorKind::UnexpectedEof, "rows file ends inside a row"));
    }
    return true;
  });
}

}  // namespace qx

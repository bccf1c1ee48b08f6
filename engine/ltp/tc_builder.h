// Table context writer: column sets, row layout, row encoding and TCINFO.
//
// A table context is a heap (client signature 0x7C) whose user root is the
// TCINFO:
//
//   | bType 0x7C | cCols | rgib[4] u16 (ends of the 4/8-, 2-, 1-byte groups
//   and of the cell-existence bitmap) | hidRowIndex u32 | hnidRows u32 |
//   hidIndex u32 = 0 | cCols x TCOLDESC (tag u32, ibData u16, cbData, iBit) |
//
// Rows are R = E + C bytes: the cells at their ibData, then the
// cell-existence bitmap (bit iBit at byte iBit / 8, mask 0x80 >> iBit % 8).
// The row index is a BTH of (row id u32, row number u32). The row matrix is a
// subnode whose data blocks each hold whole rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/ltp/heap_builder.h"

namespace qx {

struct ColumnDesc {
  PropTag tag;
  std::uint16_t offset;
  std::uint8_t size;
  std::uint8_t bit;
};

inline constexpr ColumnDesc kContentsColumns[] = {
    {0x67F20003, 0, 4, 0},  {0x67F30003, 4, 4, 1},  {0x0FFF0102, 8, 4, 2},   {0x001A001F, 12, 4, 3},
    {0x0037001F, 16, 4, 4}, {0x00390040, 20, 8, 5}, {0x0E060040, 28, 8, 6},  {0x0E070003, 36, 4, 7},
    {0x0E080003, 40, 4, 8}, {0x00170003, 44, 4, 9}, {0x0C1A001F, 48, 4, 10}, {0x0E04001F, 52, 4, 11},
};
inline constexpr ColumnDesc kHierarchyColumns[] = {
    {0x67F20003, 0, 4, 0},  {0x67F30003, 4, 4, 1},  {0x3001001F, 8, 4, 2},  {0x0FFF0102, 12, 4, 3},
    {0x3613001F, 16, 4, 4}, {0x36020003, 20, 4, 5}, {0x36030003, 24, 4, 6}, {0x360A000B, 28, 1, 7},
};
// Every row starts with its row id (PidTagLtpRowId at offset 0), which
// readers match against the row index.
inline constexpr ColumnDesc kAttachmentColumns[] = {
    {0x67F20003, 0, 4, 0},  {0x67F30003, 4, 4, 1},  {0x0E210003, 8, 4, 2},  {0x37050003, 12, 4, 3},
    {0x0E200003, 16, 4, 4}, {0x3001001F, 20, 4, 5}, {0x3707001F, 24, 4, 6}, {0x3704001F, 28, 4, 7},
    {0x370E001F, 32, 4, 8}, {0x370B0003, 36, 4, 9},
};
inline constexpr ColumnDesc kRecipientColumns[] = {
    {0x67F20003, 0, 4, 0},  {0x67F30003, 4, 4, 1},  {0x0C150003, 8, 4, 2},  {0x0FFF0102, 12, 4, 3},
    {0x3001001F, 16, 4, 4}, {0x3003001F, 20, 4, 5}, {0x3002001F, 24, 4, 6}, {0x39FE001F, 28, 4, 8},
    {0x0E0F000B, 32, 1, 7},
};

struct TableLayout {
  std::span<const ColumnDesc> columns;
  std::uint16_t end_4b = 0;    // end of the 8- and 4-byte cells
  std::uint16_t end_2b = 0;    // end of the 2-byte cells
  std::uint16_t end_1b = 0;    // end of the 1-byte cells (E)
  std::uint16_t row_size = 0;  // E plus the bitmap (R)
  std::uint16_t bitmap_size = 1;

  static TableLayout of(std::span<const ColumnDesc> columns);
  std::size_t rows_per_block() const { return row_size ? kMaxBlockData / row_size : 0; }
};

// One row ready for a table: its id, the fixed cells and bitmap, and the
// bytes of its text and binary cells (kept apart until they get a HID or a
// subnode).
struct EncodedRow {
  std::uint32_t row_id = 0;
  std::vector<std::uint8_t> fixed;
  struct VarCell {
    std::uint16_t column;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<VarCell> cells;

  // Serial form for row files: row id, fixed length, fixed bytes, cell
  // count, then per cell its column, length and bytes.
  void append_to(std::vector<std::uint8_t>& out) const;
  // Reads one row from `in` at `pos`; false when the bytes end before it.
  static bool read_from(std::span<const std::uint8_t> in, std::size_t& pos, EncodedRow& row);
};

// Encodes a row by the columns' types. The row id is the row's key 0, else
// the Nid in a 24-byte PidTagEntryId, else PidTagLtpRowId, else 0 (the
// table then uses the 1-based row number).
EncodedRow encode_row(const TableLayout& layout, const TableRow& row);
// The same for a row given by its id and its values, at most one per tag
// (no map is built for it).
EncodedRow encode_row(const TableLayout& layout, std::uint32_t row_id, std::span<const PropEntry> values);

// The TCINFO bytes.
std::vector<std::uint8_t> build_tcinfo(const TableLayout& layout, std::uint32_t row_index_hid, std::uint32_t rows_hnid);

// Nid of the row-matrix subnode of a table whose seed is `seed`.
inline std::uint32_t row_matrix_nid(std::uint32_t seed) {
  return (seed & 0x1F) == 0x1F ? (seed | 0x1F) + 0x20 : (seed | 0x1F);
}

// Where a heap sends its finished blocks when it is streamed.
class HeapBlockSink {
 public:
  virtual ~HeapBlockSink() = default;
  // Writes one heap block as a data block and returns its block id.
  virtual Result<std::uint64_t> write_heap_block(std::span<const std::uint8_t> block) = 0;
};

// A heap whose blocks are written as soon as they fill; block 0 is held back
// until the user root is known.
class StreamingHeap {
 public:
  StreamingHeap(std::uint8_t client_signature, HeapBlockSink& sink);
  Result<std::uint32_t> alloc(std::span<const std::uint8_t> bytes);
  struct WrittenBlock {
    std::uint64_t bid;
    std::uint32_t size;
  };
  // Writes what is left and returns every block, block 0 first.
  Result<std::vector<WrittenBlock>> finish(std::uint32_t user_root);

 private:
  std::uint8_t client_signature_;
  HeapBlockSink& sink_;
  std::size_t index_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint16_t> offsets_;
  std::vector<std::uint8_t> block0_;
  std::vector<std::uint16_t> block0_offsets_;
  std::vector<WrittenBlock> written_;  // blocks 1.. in order
};

}  // namespace qx

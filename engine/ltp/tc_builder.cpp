/*
 * Turns rows of property values into the byte pieces of a table context: a layout worked out from
 * the columns, rows encoded against it, the TCINFO bytes, and a heap written out block by block.
 * TableLayout::of comes first, since encode_row and build_tcinfo both take their offsets from its
 * result. An encoded row keeps its text and binary bytes apart from its fixed part, and append_to
 * and read_from carry it through a byte buffer and back. StreamingHeap hands out HIDs while it
 * fills, and finish closes it with the user root.
 */
#include "engine/ltp/tc_builder.h"

#include <algorithm>
#include <cstring>

#include "engine/common/binary_reader.h"
#include "engine/common/try.h"
#include "engine/ltp/ltp_value_writer.h"

namespace qx {

// Keeps a view of the columns, not a copy, so the column array must outlive the layout. For
// kRecipientColumns the 4-byte cells end at 32, the 1-byte cell ends at 33 and the highest bit, 8,
// needs two bitmap bytes: end_4b and end_2b are 32, end_1b is 33 and row_size is 35.
TableLayout TableLayout::of(std::span<const ColumnDesc> columns) {
  TableLayout layout;
  layout.columns = columns;
  std::uint16_t end = 0;
  std::uint8_t max_bit = 0;
  for (const auto& c : columns) {
    const auto cell_end = static_cast<std::uint16_t>(c.offset + c.size);
    end = std::max(end, cell_end);
    max_bit = std::max(max_bit, c.bit);
    if (c.size >= 4) layout.end_4b = std::max(layout.end_4b, cell_end);
  }
  // Groups follow one another: 8- and 4-byte cells, then 2-byte, then 1-byte.
  layout.end_2b = layout.end_4b;
  // Starting from end_4b keeps the group ends in rising order: without 2-byte cells that group is
  // simply empty.
  for (const auto& c : columns)
    if (c.size == 2) layout.end_2b = std::max<std::uint16_t>(layout.end_2b, static_cast<std::uint16_t>(c.offset + c.size));
  layout.end_1b = std::max(layout.end_2b, end);
  layout.bitmap_size = columns.empty() ? 1 : static_cast<std::uint16_t>(max_bit / 8 + 1);
  layout.row_size = static_cast<std::uint16_t>(layout.end_1b + layout.bitmap_size);
  return layout;
}

// The 8-byte head holds the row id, the fixed length and the cell count, so the count comes before
// the fixed bytes. Each cell adds a 6-byte head of its own: a row with 35 fixed bytes and one
// 10-byte cell takes 8 + 35 + 6 + 10 = 59 bytes.
void EncodedRow::append_to(std::vector<std::uint8_t>& out) const {
  std::uint8_t head[8];
  store_le<std::uint32_t>(head, row_id);
  store_le<std::uint16_t>(head + 4, static_cast<std::uint16_t>(fixed.size()));
  store_le<std::uint16_t>(head + 6, static_cast<std::uint16_t>(cells.size()));
  out.insert(out.end(), head, head + 8);
  out.insert(out.end(), fixed.begin(), fixed.end());
  for (const auto& cell : cells) {
    std::uint8_t h[6];
    store_le<std::uint16_t>(h, cell.column);
    store_le<std::uint32_t>(h + 2, static_cast<std::uint32_t>(cell.bytes.size()));
    out.insert(out.end(), h, h + 6);
    out.insert(out.end(), cell.bytes.begin(), cell.bytes.end());
  }
}

// pos must not lie past the end of in, or the unsigned subtraction wraps. It moves only once the
// whole row is read, so after false the caller can retry from the same place with more bytes; row
// may be partly overwritten by then.
bool EncodedRow::read_from(std::span<const std::uint8_t> in, std::size_t& pos, EncodedRow& row) {
  if (in.size() - pos < 8) return false;
  row.row_id = load_le<std::uint32_t>(in.data() + pos);
  const std::size_t fixed_size = load_le<std::uint16_t>(in.data() + pos + 4);
  const std::size_t cell_count = load_le<std::uint16_t>(in.data() + pos + 6);
  std::size_t at = pos + 8;
  if (in.size() - at < fixed_size) return false;
  row.fixed.assign(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + fixed_size));
  at += fixed_size;
  row.cells.clear();
  for (std::size_t i = 0; i < cell_count; ++i) {
    if (in.size() - at < 6) return false;
    const std::uint16_t column = load_le<std::uint16_t>(in.data() + at);
    const std::size_t length = load_le<std::uint32_t>(in.data() + at + 2);
    at += 6;
    // Comparing with the bytes left, instead of adding length to at, cannot overflow however large
    // the stored length is.
    if (in.size() - at < length) return false;
    row.cells.push_back({column, std::vector<std::uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                                           in.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  pos = at;
  return true;
}

namespace {

// Keeps the low 32 bits of a 64-bit value. Other types give 0, which sends encode_row on to its
// next source.
std::uint32_t small_row_id(const PropValue& v) {
  if (const auto* u = v.get_if<std::uint32_t>()) return *u;
  if (const auto* i = v.get_if<std::int32_t>()) return static_cast<std::uint32_t>(*i);
  if (const auto* u = v.get_if<std::uint64_t>()) return static_cast<std::uint32_t>(*u);
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<std::uint32_t>(*i);
  return 0;
}

}  // namespace

namespace {

// The cells of a row by the columns' types; `find(tag)` answers the row's
// value of a tag, or null.
template <typename Find>
EncodedRow encode_cells(const TableLayout& layout, std::uint32_t row_id, const Find& find) {
  EncodedRow out;
  out.row_id = row_id;
  // The buffer gets its full size here and is not resized later, so the two pointers into it stay
  // valid through the loop.
  out.fixed.assign(layout.row_size, 0);
  std::uint8_t* cells = out.fixed.data();
  std::uint8_t* bitmap = cells + layout.end_1b;
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    const ColumnDesc& c = layout.columns[i];
    const PropValue* found = find(c.tag);
    // An absent or null value leaves the cell zeroed and its bit clear.
    if (found == nullptr || found->is_null()) continue;
    const PropValue& value = *found;
    const std::uint16_t type = prop_type_of(c.tag);
    bool present = true;
    switch (value_storage(type)) {
      case ValueStorage::Inline: {
        const std::uint32_t v = writer_inline_value(type, value);
        if (c.size == 1) cells[c.offset] = static_cast<std::uint8_t>(v);
        else if (c.size == 2) store_le<std::uint16_t>(cells + c.offset, static_cast<std::uint16_t>(v));
        else store_le<std::uint32_t>(cells + c.offset, v);
        break;
      }
      case ValueStorage::Fixed8: {
        if (c.size >= 8) store_le<std::uint64_t>(cells + c.offset, writer_fixed8_value(type, value));
        break;
      }
      case ValueStorage::Variable:
        // The cell itself stays zero although its bit is set below; whoever places these bytes has
        // to store their HID or subnode Nid in it.
        out.cells.push_back({static_cast<std::uint16_t>(i), writer_variable_bytes(type, value)});
        break;
      case ValueStorage::Unsupported:
        present = false;
        break;
    }
    // Bit 9, for example, lands in byte 1 with mask 0x80 >> 1 = 0x40.
    if (present) bitmap[c.bit / 8] |= static_cast<std::uint8_t>(0x80 >> (c.bit % 8));
  }
  return out;
}

}  // namespace

// Each further source is tried only while the id is still 0, so a stored 0 counts as missing.
EncodedRow encode_row(const TableLayout& layout, const TableRow& row) {
  std::uint32_t row_id = 0;
  if (auto it = row.find(0); it != row.end()) row_id = small_row_id(it->second);
  if (row_id == 0) {
    if (auto it = row.find(kPrEntryId); it != row.end()) {
      // The Nid fills bytes 20 to 23, hence the minimum of 24.
      if (const auto* b = it->second.get_if<Binary>(); b && b->size() >= 24) row_id = load_le<std::uint32_t>(b->data() + 20);
    }
  }
  if (row_id == 0) {
    if (auto it = row.find(kPidTagLtpRowId); it != row.end()) row_id = small_row_id(it->second);
  }
  return encode_cells(layout, row_id, [&row](PropTag tag) -> const PropValue* {
    auto it = row.find(tag);
    return it == row.end() ? nullptr : &it->second;
  });
}

// Takes row_id as given, 0 included, with none of the map form's fallbacks. Each column scans
// values from the start.
EncodedRow encode_row(const TableLayout& layout, std::uint32_t row_id, std::span<const PropEntry> values) {
  return encode_cells(layout, row_id, [values](PropTag tag) -> const PropValue* {
    for (const PropEntry& entry : values)
      if (entry.tag == tag) return &entry.value;
    return nullptr;
  });
}

// Both ids go in as given, so the row index and the matrix need theirs before this call. The size
// is 22 bytes plus 8 per column, 118 for the twelve of kContentsColumns; the count has one byte,
// which limits a table to 255 columns.
std::vector<std::uint8_t> build_tcinfo(const TableLayout& layout, std::uint32_t row_index_hid, std::uint32_t rows_hnid) {
  std::vector<std::uint8_t> out(22 + 8 * layout.columns.size(), 0);
  out[0] = kClientTableContext;
  out[1] = static_cast<std::uint8_t>(layout.columns.size());
  store_le<std::uint16_t>(out.data() + 2, layout.end_4b);
  store_le<std::uint16_t>(out.data() + 4, layout.end_2b);
  store_le<std::uint16_t>(out.data() + 6, layout.end_1b);
  store_le<std::uint16_t>(out.data() + 8, layout.row_size);
  store_le<std::uint32_t>(out.data() + 10, row_index_hid);
  store_le<std::uint32_t>(out.data() + 14, rows_hnid);
  store_le<std::uint32_t>(out.data() + 18, 0);
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    std::uint8_t* p = out.data() + 22 + 8 * i;
    store_le<std::uint32_t>(p, layout.columns[i].tag);
    store_le<std::uint16_t>(p + 4, layout.columns[i].offset);
    p[6] = layout.columns[i].size;
    p[7] = layout.columns[i].bit;
  }
  return out;
}

// The buffer starts with zeroed room for the header, so the offsets alloc records count from the
// start of the block.
StreamingHeap::StreamingHeap(std::uint8_t client_signature, HeapBlockSink& sink)
    : client_signature_(client_signature), sink_(sink), data_(heap_block_header_size(0), 0) {}

Result<std::uint32_t> StreamingHeap::alloc(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxHeapAllocation) {
    return fail(EngineError::invalid_operation("heap allocation exceeds the 3580-byte limit"));
  }
  // The current block is closed before the new bytes go in, so an allocation is not split over two
  // blocks.
  if (!heap_block_fits(data_.size(), offsets_.size(), bytes.size())) {
    if (index_ == 0) {
      block0_ = std::move(data_);
      block0_offsets_ = std::move(offsets_);
    } else {
      const auto block = serialize_heap_block(index_, std::move(data_), offsets_, client_signature_, 0);
      const std::uint64_t bid = TRY(sink_.write_heap_block(block));
      written_.push_back({bid, static_cast<std::uint32_t>(block.size())});
    }
    ++index_;
    // Header size depends on the block index, so index_ has to advance first.
    data_.assign(heap_block_header_size(index_), 0);
    offsets_.clear();
  }
  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  // offsets_ already holds the new entry, so its size is the allocation's 1-based index in the
  // block.
  return make_hid(static_cast<std::uint32_t>(index_), static_cast<std::uint32_t>(offsets_.size()));
}

// Call once, after the last alloc, because the buffers are moved out here.
Result<std::vector<StreamingHeap::WrittenBlock>> StreamingHeap::finish(std::uint32_t user_root) {
  std::vector<WrittenBlock> out;
  if (index_ == 0) {
    const auto block = serialize_heap_block(0, std::move(data_), offsets_, client_signature_, user_root);
    out.push_back({TRY(sink_.write_heap_block(block)), static_cast<std::uint32_t>(block.size())});
    return out;
  }
  const auto last = serialize_heap_block(index_, std::move(data_), offsets_, client_signature_, 0);
  written_.push_back({TRY(sink_.write_heap_block(last)), static_cast<std::uint32_t>(last.size())});
  // Block 0 is written last but returned first, so a block's position in the result equals its
  // index.
  const auto first = serialize_heap_block(0, std::move(block0_), block0_offsets_, client_signature_, user_root);
  out.push_back({TRY(sink_.write_heap_block(first)), static_cast<std::uint32_t>(first.size())});
  out.insert(out.end(), written_.begin(), written_.end());
  return out;
}

}  // namespace qx

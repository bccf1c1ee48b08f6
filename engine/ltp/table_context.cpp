#include "engine/ltp/table_context.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/try.h"
#include "engine/ltp/name_id_map.h"
#include "engine/common/parallel_items.h"
#include "engine/ltp/heap.h"
#include "engine/ltp/property_context.h"

namespace qx {

namespace {

struct Column {
  PropTag tag = 0;
  std::uint16_t offset = 0;
  std::uint8_t size = 0;
  std::uint8_t bit = 0;
};

struct MatrixBlock {
  std::span<const std::uint8_t> bytes;
};

// A parsed table, ready to produce rows.
struct Table {
  HeapOnNode heap;
  std::vector<Column> columns;
  std::size_t ceb_offset = 0;
  std::size_t row_size = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> row_numbers;  // dwRowIndex -> dwRowID
  std::vector<std::uint32_t> row_ids;
  std::vector<std::vector<std::uint8_t>> matrix_storage;  // matrix from a subnode
  std::vector<MatrixBlock> matrix;                        // views, heap or subnode
  bool has_matrix = false;
  // String and binary cells too large for the heap: the subnodes of the
  // table other than its matrix, read when the table is loaded.
  std::map<Nid, std::vector<std::uint8_t>> cell_subnodes;
};

// At most this many bytes of cell subnodes are read per table; a damaged or
// missing subnode leaves its cells absent, as an unresolvable HID does.
inline constexpr std::uint64_t kCellSubnodeBudget = 64ull << 20;

double f64_from(const std::uint8_t* p) {
  const std::uint64_t raw = load_le<std::uint64_t>(p);
  double value;
  std::memcpy(&value, &raw, 8);
  return value;
}

// What TCINFO says besides the columns.
struct TcInfoFields {
  std::size_t column_count = 0;
  std::uint16_t bitmap_end = 0;
  std::uint32_t row_index_hid = 0;
  std::uint32_t rows_hnid = 0;
};

// Reads TCINFO (at least 14 bytes): the columns go to `table`.
TcInfoFields read_layout(const PstReader& reader, std::span<const std::uint8_t> info, Table& table) {
  TcInfoFields layout;
  const std::size_t length = info.size();
  const std::size_t column_count = info[1];
  std::size_t bm_at, row_index_at, rows_at, columns_at;
  if (length >= 22 + 8 * column_count) {
    bm_at = 8, row_index_at = 10, rows_at = 14, columns_at = 22;
  } else if (length >= 18 + 8 * column_count) {
    bm_at = 8, row_index_at = 10, rows_at = 14, columns_at = 18;
  } else {
    bm_at = 4, row_index_at = 6, rows_at = 10, columns_at = 14;
  }
  const std::uint8_t* p = info.data();
  layout.column_count = column_count;
  layout.bitmap_end = load_le<std::uint16_t>(p + bm_at);
  layout.row_index_hid = load_le<std::uint32_t>(p + row_index_at);
  layout.rows_hnid = load_le<std::uint32_t>(p + rows_at);
  for (std::size_t i = 0; i < column_count; ++i) {
    const std::size_t at = columns_at + 8 * i;
    if (at + 8 > length) break;
    Column column;
    column.tag = load_le<std::uint32_t>(p + at);
    if (reader.names) column.tag = reader.names->translate_tag(column.tag);
    column.offset = load_le<std::uint16_t>(p + at + 4);
    column.size = p[at + 6];
    column.bit = p[at + 7];
    table.columns.push_back(column);
  }
  return layout;
}

// Row size and CEB offset, from the columns and TCI_bm.
void set_row_size(Table& table, const TcInfoFields& layout) {
  std::size_t max_end = 0;
  for (const Column& c : table.columns) max_end = std::max<std::size_t>(max_end, std::size_t{c.offset} + c.size);
  const std::size_t ceb_bytes = (layout.column_count + 7) / 8;
  const std::size_t n = layout.bitmap_end;
  if (n != 0 && n >= max_end + ceb_bytes) {
    table.ceb_offset = n - ceb_bytes;
    table.row_size = n;
  } else if (n != 0 && n >= max_end) {
    table.ceb_offset = n;
    table.row_size = n + ceb_bytes;
  } else {
    table.ceb_offset = max_end;
    table.row_size = max_end == 0 ? 0 : max_end + ceb_bytes;
  }
}

// The subnode that holds a matrix named `rows_hnid`: its own, else one
// whose nid looks like it, else the only one.
std::optional<Bid> matrix_subnode(const std::map<Nid, Bid>& subnodes, std::uint32_t rows_hnid) {
  if (auto it = subnodes.find(rows_hnid); it != subnodes.end()) return it->second;
  for (const auto& [nid, bid] : subnodes)
    if ((nid & ~Nid{0x1F}) == (rows_hnid & ~Nid{0x1F}) || (nid & 0xFFFF) == (rows_hnid & 0xFFFF)) return bid;
  if (subnodes.size() == 1) return subnodes.begin()->second;
  return std::nullopt;
}

std::size_t row_index_record_size(const PstReader& reader) { return reader.unicode || reader.four_k_pages ? 8 : 6; }

// Calls visit(dwRowID, dwRowIndex) for each record of the row index's
// leaves with a row id other than 0, in order.
template <typename Visit>
void for_each_row_index_record(const PstReader& reader, const std::vector<std::vector<std::uint8_t>>& leaves,
                               Visit visit) {
  const std::size_t leaf_size = row_index_record_size(reader);
  for (const auto& leaf : leaves) {
    for (std::size_t at = 0; at + leaf_size <= leaf.size(); at += leaf_size) {
      const std::uint32_t id = load_le<std::uint32_t>(leaf.data() + at);
      if (id == 0) continue;
      const std::uint32_t number =
          leaf_size == 8 ? load_le<std::uint32_t>(leaf.data() + at + 4) : load_le<std::uint16_t>(leaf.data() + at + 4);
      visit(id, number);
    }
  }
}

// Reads the table's heap, TCINFO, row index and matrix. Returns false for a
// table that offers nothing (bad heap, missing or short TCINFO).
Result<bool> load_table(PstReader& reader, Bid subnode_bid, Bid data_bid, Table& table) {
  auto blocks = TRY(reader.read_node_data(data_bid));
  std::vector<SubnodeEntry> subnode_list = TRY(reader.read_subnode_entries(subnode_bid));
  std::map<Nid, Bid> subnodes;
  for (const SubnodeEntry& entry : subnode_list)
    if (entry.data_bid != 0) subnodes[entry.nid] = entry.data_bid;

  auto heap = read_hn_block(std::move(blocks));
  if (!heap) return false;
  table.heap = std::move(*heap);
  auto info = table.heap.view(table.heap.user_root);
  if (!info || info->size() < 14) return false;
  const TcInfoFields layout = read_layout(reader, *info, table);
  const std::uint32_t row_index_hid = layout.row_index_hid;
  const std::uint32_t rows_hnid = layout.rows_hnid;

  // Row index.
  if (row_index_hid != 0) {
    auto header = table.heap.view(row_index_hid);
    if (header && header->size() >= 8) {
      const auto leaves = collect_bth_leaves(table.heap, *header, 8, row_index_record_size(reader));
      for_each_row_index_record(reader, leaves, [&](std::uint32_t id, std::uint32_t number) {
        table.row_numbers[number] = id;
        table.row_ids.push_back(id);
      });
    }
  }

  // Row matrix.
  std::optional<Bid> matrix_bid;
  if (rows_hnid != 0) {
    // An HNID with type bits 0 is a heap allocation, any other the nid of a
    // subnode; the other reading is tried when the first finds nothing.
    auto allocation = table.heap.view(rows_hnid);
    const bool heap_first = (rows_hnid & 0x1F) == 0;
    if (allocation && heap_first) {
      table.matrix.push_back({*allocation});
      table.has_matrix = true;
    } else {
      const std::optional<Bid> source = matrix_subnode(subnodes, rows_hnid);
      if (source) matrix_bid = *source;
      if (source) {
        table.matrix_storage = TRY(reader.read_node_data(*source));
        for (const auto& block : table.matrix_storage) table.matrix.push_back({block});
        table.has_matrix = true;
      } else if (allocation) {
        table.matrix.push_back({*allocation});
        table.has_matrix = true;
      }
    }
  }

  // Cells kept in subnodes.
  std::uint64_t budget = kCellSubnodeBudget;
  for (const auto& [nid, bid] : subnodes) {
    if ((nid & 0x1F) == 0 || (matrix_bid && bid == *matrix_bid)) continue;
    if (reader.data_tree_size(bid, 0) > budget) continue;
    auto bytes = reader.read_node_bytes(bid);
    if (!bytes || bytes->size() > budget) continue;
    budget -= bytes->size();
    table.cell_subnodes.emplace(nid, std::move(*bytes));
  }

  set_row_size(table, layout);
  return true;
}

// Whether a cell exists: its bit, most significant bit first, in the row's
// cell-existence bitmap.
bool cell_exists(const Table& table, std::span<const std::uint8_t> row, const Column& column) {
  if (table.ceb_offset == 0) return true;
  const std::size_t at = table.ceb_offset + column.bit / 8;
  if (at >= row.size()) return true;
  return (row[at] & (0x80u >> (column.bit % 8))) != 0;
}

// The bytes an HNID of a string or binary cell names: a heap allocation, or
// one of the table's cell subnodes.
std::optional<std::span<const std::uint8_t>> variable_cell(const Table& table, std::uint32_t hnid) {
  if (auto bytes = table.heap.view(hnid)) return bytes;
  if ((hnid & 0x1F) == 0) return std::nullopt;
  if (auto it = table.cell_subnodes.find(hnid); it != table.cell_subnodes.end())
    return std::span<const std::uint8_t>(it->second);
  return std::nullopt;
}

std::optional<PropValue> cell_value(const Table& table, std::span<const std::uint8_t> row, const Column& column) {
  const std::size_t c = column.offset;
  if (c + column.size > row.size()) return std::nullopt;
  auto fits = [&](std::size_t width) { return c + width <= row.size(); };
  const std::uint8_t* p = row.data() + c;
  switch (prop_type_of(column.tag)) {
    case prop_type::kLong:
      if (!fits(4)) return std::nullopt;
      return PropValue(load_le<std::int32_t>(p));
    case prop_type::kShort:
      if (column.size != 2 || !fits(2)) return std::nullopt;
      return PropValue(load_le<std::int16_t>(p));
    case prop_type::kBoolean:
      if (!fits(1)) return std::nullopt;
      return PropValue(*p != 0);
    case prop_type::kFloat: {
      if (!fits(4)) return std::nullopt;
      const std::uint32_t raw = load_le<std::uint32_t>(p);
      float f;
      std::memcpy(&f, &raw, 4);
      return PropValue(f);
    }
    case prop_type::kDouble:
    case prop_type::kAppTime:
      if (!fits(8)) return std::nullopt;
      return PropValue(f64_from(p));
    case prop_type::kI8:
    case prop_type::kCurrency:
      if (!fits(8)) return std::nullopt;
      return PropValue(load_le<std::int64_t>(p));
    case prop_type::kString8:
    case prop_type::kUnicode:
    case prop_type::kBinary: {
      if (!fits(4)) return std::nullopt;
      auto bytes = variable_cell(table, load_le<std::uint32_t>(p));
      if (!bytes) return std::nullopt;
      const auto type = prop_type_of(column.tag);
      if (type == prop_type::kString8) return PropValue(decode_8bit_text(*bytes));
      if (type == prop_type::kUnicode) return PropValue(decode_utf16le_text(*bytes));
      return PropValue(Binary(bytes->begin(), bytes->end()));
    }
    case prop_type::kSysTime: {
      if (!fits(8)) return std::nullopt;
      const std::uint64_t t = load_le<std::uint64_t>(p);
      if (t == 0 || (t >> 63) != 0) return std::nullopt;
      if (auto instant = datetime_from_filetime(static_cast<std::int64_t>(t))) return PropValue(*instant);
      return PropValue(static_cast<std::int64_t>(t));
    }
    default:
      if (column.size == 4 && fits(4)) return PropValue(load_le<std::int32_t>(p));
      if (column.size == 8 && fits(8)) return PropValue(load_le<std::int64_t>(p));
      return std::nullopt;
  }
}

std::optional<std::span<const std::uint8_t>> string8_cell(const Table& table, std::span<const std::uint8_t> row,
                                                          const Column& column) {
  const std::size_t c = column.offset;
  if (c + column.size > row.size() || c + 4 > row.size()) return std::nullopt;
  return variable_cell(table, load_le<std::uint32_t>(row.data() + c));
}

// The code page of a row's 8-bit cells: its PR_INTERNET_CPID or
// PR_MESSAGE_CODEPAGE column, else the store's.
std::optional<std::int32_t> row_code_page(const TableRow& row, std::optional<std::int32_t> fallback) {
  if (auto it = row.find(kPrInternetCpid); it != row.end()) {
    if (const std::int32_t cp = it->second.as_i32_or(0); cp > 0) return cp;
  }
  if (auto it = row.find(kPrMessageCodepage); it != row.end()) {
    if (const std::int32_t cp = it->second.as_i32_or(0); cp > 0 && cp <= 65535) return cp;
  }
  return fallback;
}

// The row id of row r: from the index map, else the r-th id of the index.
std::optional<std::uint32_t> indexed_row_id(const Table& table, std::size_t r) {
  if (auto it = table.row_numbers.find(static_cast<std::uint32_t>(r)); it != table.row_numbers.end()) return it->second;
  if (r < table.row_ids.size()) return table.row_ids[r];
  return std::nullopt;
}

// Calls visit(r, row bytes) for every whole row of the matrix.
template <typename Visit>
std::size_t for_each_row(const Table& table, Visit visit) {
  if (!table.has_matrix || table.row_size == 0) return 0;
  std::size_t r = 0;
  for (const MatrixBlock& block : table.matrix) {
    const std::size_t rows = block.bytes.size() / table.row_size;
    for (std::size_t k = 0; k < rows; ++k, ++r) visit(r, block.bytes.subspan(k * table.row_size, table.row_size));
  }
  return r;
}

}  // namespace

namespace {

// The rows of a loaded table. With `columns`, only the cells of those tags
// are made (the code page columns are read for the 8-bit cells either way).
// With `ids`, each row's id goes to its slot there (0 when none) instead of
// under key 0 of the row.
std::vector<TableRow> table_rows(const PstReader& reader, const Table& table,
                                 std::optional<std::span<const PropTag>> columns,
                                 std::vector<std::uint32_t>* ids = nullptr,
                                 std::optional<std::span<const std::uint32_t>> wanted_ids = std::nullopt) {
  // With `wanted_ids` (ascending), a row is made only when its id is listed
  // or it has none (0), which only its cells can tell.
  auto is_wanted = [&](std::uint32_t id) {
    return !wanted_ids || id == 0 || std::binary_search(wanted_ids->begin(), wanted_ids->end(), id);
  };
  auto listed = [&](PropTag tag) { return std::find(columns->begin(), columns->end(), tag) != columns->end(); };
  std::vector<const Column*> wanted;
  std::vector<bool> kept;
  for (const Column& column : table.columns) {
    const bool keep = !columns || listed(column.tag);
    if (!keep && column.tag != kPrInternetCpid && column.tag != kPrMessageCodepage) continue;
    wanted.push_back(&column);
    kept.push_back(keep);
  }
  const bool keep_row_id = !columns || listed(kPidTagLtpRowId);

  auto make_row = [&](std::size_t i, std::size_t r, std::span<const std::uint8_t> row_bytes) {
    TableRow row;
    std::optional<std::uint32_t> key;
    if (auto id = indexed_row_id(table, r)) {
      key = *id;
      if (keep_row_id) row[kPidTagLtpRowId] = PropValue(static_cast<std::int32_t>(*id));
    } else if (row_bytes.size() >= 4) {
      key = load_le<std::uint32_t>(row_bytes.data());
    }
    if (ids) (*ids)[i] = key.value_or(0);
    else if (key) row[0] = PropValue(*key);
    std::vector<std::pair<PropTag, std::span<const std::uint8_t>>> pending_8bit;
    TableRow code_pages;  // the code page cells of a filtered row, not kept
    for (std::size_t c = 0; c < wanted.size(); ++c) {
      const Column& column = *wanted[c];
      if (!cell_exists(table, row_bytes, column)) continue;
      if (!kept[c]) {
        if (auto value = cell_value(table, row_bytes, column)) code_pages.insert_or_assign(column.tag, std::move(*value));
        continue;
      }
      if (prop_type_of(column.tag) == prop_type::kString8) {
        // Decoded below, in the row's code page.
        if (auto raw = string8_cell(table, row_bytes, column)) {
          row.insert_or_assign(column.tag, PropValue(std::string()));
          pending_8bit.emplace_back(column.tag, *raw);
        }
        continue;
      }
      if (auto value = cell_value(table, row_bytes, column)) row.insert_or_assign(column.tag, std::move(*value));
    }
    if (!pending_8bit.empty()) {
      for (PropTag tag : {kPrInternetCpid, kPrMessageCodepage})
        if (auto it = row.find(tag); it != row.end()) code_pages.insert_or_assign(tag, it->second);
      const auto code_page = row_code_page(code_pages, reader.default_code_page);
      for (const auto& [tag, raw] : pending_8bit) row[tag] = PropValue(decode_8bit_text(raw, code_page));
    }
    return row;
  };

  std::vector<std::pair<std::size_t, std::span<const std::uint8_t>>> spans;
  const std::size_t produced = for_each_row(table, [&](std::size_t r, std::span<const std::uint8_t> row_bytes) {
    if (wanted_ids) {
      // The key make_row gives the row, without its cells.
      std::uint32_t key = 0;
      if (auto id = indexed_row_id(table, r)) key = *id;
      else if (row_bytes.size() >= 4) key = load_le<std::uint32_t>(row_bytes.data());
      if (!is_wanted(key)) return;
    }
    spans.emplace_back(r, row_bytes);
  });
  std::vector<TableRow> rows(spans.size());
  if (ids) ids->assign(spans.size(), 0);
  // Rows are independent: a large table (a folder of many thousand
  // messages) decodes its rows in slices on the worker pool; each row goes
  // to its own slot, so the order is the matrix order either way.
  constexpr std::size_t kSlice = 2048;
  if (spans.size() >= 2 * kSlice) {
    parallel_items((spans.size() + kSlice - 1) / kSlice, [&](std::size_t slice) {
      const std::size_t end = std::min(spans.size(), (slice + 1) * kSlice);
      for (std::size_t i = slice * kSlice; i < end; ++i) rows[i] = make_row(i, spans[i].first, spans[i].second);
    });
  } else {
    for (std::size_t i = 0; i < spans.size(); ++i) rows[i] = make_row(i, spans[i].first, spans[i].second);
  }
  if (produced == 0) {
    for (std::uint32_t id : table.row_ids) {
      if (!is_wanted(id)) continue;
      TableRow row;
      if (ids) ids->push_back(id);
      else row[0] = PropValue(id);
      if (keep_row_id) row[kPidTagLtpRowId] = PropValue(static_cast<std::int32_t>(id));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

Result<std::vector<TableRow>> read_table_context(PstReader& reader, Bid subnode_bid, Bid data_bid) {
  Table table;
  if (!TRY(load_table(reader, subnode_bid, data_bid, table))) return std::vector<TableRow>{};
  return table_rows(reader, table, std::nullopt);
}

Result<std::vector<TableRow>> read_table_context(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                 std::span<const PropTag> columns) {
  Table table;
  if (!TRY(load_table(reader, subnode_bid, data_bid, table))) return std::vector<TableRow>{};
  return table_rows(reader, table, columns);
}

Result<std::vector<IdentifiedRow>> read_table_context_by_id(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                            std::span<const PropTag> columns) {
  Table table;
  if (!TRY(load_table(reader, subnode_bid, data_bid, table))) return std::vector<IdentifiedRow>{};
  std::vector<std::uint32_t> ids;
  std::vector<TableRow> rows = table_rows(reader, table, columns, &ids);
  std::vector<IdentifiedRow> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back({ids[i], std::move(rows[i])});
  return out;
}

Result<std::vector<IdentifiedRow>> read_table_context_rows_by_id(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                                 std::span<const PropTag> columns,
                                                                 std::span<const std::uint32_t> wanted) {
  Table table;
  if (!TRY(load_table(reader, subnode_bid, data_bid, table))) return std::vector<IdentifiedRow>{};
  std::vector<std::uint32_t> ids;
  std::vector<TableRow> rows = table_rows(reader, table, columns, &ids, wanted);
  std::vector<IdentifiedRow> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back({ids[i], std::move(rows[i])});
  return out;
}

namespace {

// The row ids of the whole loaded table.
Result<std::vector<Nid>> loaded_row_nids(PstReader& reader, Bid subnode_bid, Bid data_bid) {
  Table table;
  if (!TRY(load_table(reader, subnode_bid, data_bid, table))) return std::vector<Nid>{};
  std::vector<Nid> nids;
  const std::size_t produced = for_each_row(table, [&](std::size_t r, std::span<const std::uint8_t> row_bytes) {
    if (auto id = indexed_row_id(table, r); id && *id != 0) {
      nids.push_back(*id);
      return;
    }
    if (!indexed_row_id(table, r) && row_bytes.size() >= 4) {
      if (const std::uint32_t first = load_le<std::uint32_t>(row_bytes.data())) {
        nids.push_back(first);
        return;
      }
    }
    // Key 0 gave nothing: the row id column, then the entry id column (the
    // last column with each tag is the one a row keeps).
    TableRow row;
    for (const Column& column : table.columns) {
      if (column.tag != kPidTagLtpRowId && column.tag != kPrEntryId) continue;
      if (!cell_exists(table, row_bytes, column)) continue;
      if (auto value = cell_value(table, row_bytes, column)) row.insert_or_assign(column.tag, std::move(*value));
    }
    nids.push_back(row_nid(row));
  });
  if (produced == 0) nids.assign(table.row_ids.begin(), table.row_ids.end());
  return nids;
}

// A table's heap read block by block. Every block is read once when it is
// opened, so a fault fails it as read_node_data fails; only the blocks' BBT
// entries are kept, and a block is read again when one of its allocations
// is asked for (the last one read is kept).
class LazyHeap {
 public:
  // False for data that read_hn_block would refuse.
  Result<bool> open(PstReader& reader, Bid data_bid) {
    reader_ = &reader;
    bool valid = false;
    TRY(reader.for_each_node_block(data_bid, [&](const BbtEntry& entry, std::vector<std::uint8_t>&& block) -> Result<bool> {
      if (entries_.empty() && block.size() >= 12 && block[2] == kHnSignature) {
        valid = true;
        user_root_ = load_le<std::uint32_t>(block.data() + 4);
        keep(0, std::move(block));
      }
      entries_.push_back(entry);
      return true;
    }));
    return valid;
  }

  std::uint32_t user_root() const { return user_root_; }
  const std::optional<EngineError>& fault() const { return fault_; }

  // As HeapOnNode::view; the bytes stay valid until the next call.
  std::optional<std::span<const std::uint8_t>> view(std::uint32_t hid) {
    if (hid == 0) return std::nullopt;
    const std::size_t b = hid >> 16;
    if (b >= entries_.size()) return std::nullopt;
    if (b != cached_) {
      auto block = read_block(*reader_, entries_[b]);
      if (!block) {
        if (!fault_) fault_ = block.error();
        return std::nullopt;
      }
      keep(b, std::move(*block));
    }
    return heap_allocation(block_, map_.at, map_.starts, (hid >> 5) & 0x7FF);
  }

 private:
  void keep(std::size_t b, std::vector<std::uint8_t>&& block) {
    block_ = std::move(block);
    map_ = read_heap_page_map(block_);
    cached_ = b;
  }

  PstReader* reader_ = nullptr;
  std::vector<BbtEntry> entries_;
  std::uint32_t user_root_ = 0;
  std::size_t cached_ = ~std::size_t{0};
  std::vector<std::uint8_t> block_;
  HeapPageMap map_;
  std::optional<EngineError> fault_;
};

// The row index as the loaded table keeps it, compact: the ids in index
// order, and (dwRowIndex, dwRowID) sorted by row number, the last record of
// a number winning as it does in the loaded table's map.
struct CompactRowIndex {
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;
  std::size_t cursor = 0;

  void finish() {
    std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      if (i + 1 < numbered.size() && numbered[i + 1].first == numbered[i].first) continue;
      numbered[out++] = numbered[i];
    }
    numbered.resize(out);
    numbered.shrink_to_fit();
  }

  // indexed_row_id for rows asked for in ascending order.
  std::optional<std::uint32_t> next(std::size_t r) {
    while (cursor < numbered.size() && numbered[cursor].first < r) ++cursor;
    if (cursor < numbered.size() && numbered[cursor].first == r) return numbered[cursor].second;
    if (r < ids.size()) return ids[r];
    return std::nullopt;
  }
};

}  // namespace

Result<std::vector<Nid>> read_table_row_nids(PstReader& reader, Bid subnode_bid, Bid data_bid) {
  // The row ids need only TCINFO, the row index and each row's first four
  // bytes: the heap's cells and the matrix are never held whole, so a
  // folder of half a million messages opens in little memory. A row whose
  // id only its cells can give sends the table to the whole reading.
  LazyHeap heap;
  const bool is_heap = TRY(heap.open(reader, data_bid));
  std::vector<SubnodeEntry> subnode_list = TRY(reader.read_subnode_entries(subnode_bid));
  if (!is_heap) return std::vector<Nid>{};
  std::map<Nid, Bid> subnodes;
  for (const SubnodeEntry& entry : subnode_list)
    if (entry.data_bid != 0) subnodes[entry.nid] = entry.data_bid;
  subnode_list = {};

  std::vector<std::uint8_t> info;
  if (auto bytes = heap.view(heap.user_root())) info.assign(bytes->begin(), bytes->end());
  if (heap.fault()) return fail(*heap.fault());
  if (info.size() < 14) return std::vector<Nid>{};
  Table table;
  const TcInfoFields layout = read_layout(reader, info, table);
  set_row_size(table, layout);

  CompactRowIndex index;
  if (layout.row_index_hid != 0) {
    std::vector<std::uint8_t> header;
    if (auto bytes = heap.view(layout.row_index_hid)) header.assign(bytes->begin(), bytes->end());
    if (header.size() >= 8) {
      const auto leaves = collect_bth_leaves([&heap](std::uint32_t hid) { return heap.view(hid); }, header, 8,
                                             row_index_record_size(reader));
      for_each_row_index_record(reader, leaves, [&](std::uint32_t id, std::uint32_t number) {
        index.numbered.emplace_back(number, id);
        index.ids.push_back(id);
      });
    }
  }
  index.finish();

  std::optional<std::vector<std::uint8_t>> allocation;
  if (layout.rows_hnid != 0)
    if (auto bytes = heap.view(layout.rows_hnid)) allocation.emplace(bytes->begin(), bytes->end());
  if (heap.fault()) return fail(*heap.fault());

  std::vector<Nid> nids;
  std::size_t r = 0;
  bool needs_cells = false;
  // The ids of one matrix block's rows; false when a row needs its cells.
  auto take_rows = [&](std::span<const std::uint8_t> bytes) {
    if (table.row_size == 0) return true;
    const std::size_t rows = bytes.size() / table.row_size;
    for (std::size_t k = 0; k < rows; ++k, ++r) {
      if (auto id = index.next(r)) {
        nids.push_back(*id);
        continue;
      }
      const std::size_t at = k * table.row_size;
      const std::uint32_t first = table.row_size >= 4 ? load_le<std::uint32_t>(bytes.data() + at) : 0;
      if (first == 0) {
        needs_cells = true;
        return false;
      }
      nids.push_back(first);
    }
    return true;
  };
  if (layout.rows_hnid != 0) {
    const bool heap_first = (layout.rows_hnid & 0x1F) == 0;
    const std::optional<Bid> source = heap_first && allocation ? std::nullopt : matrix_subnode(subnodes, layout.rows_hnid);
    if (source) {
      TRY(reader.for_each_node_block(*source, [&](const BbtEntry&, std::vector<std::uint8_t>&& block) -> Result<bool> {
        return take_rows(block);
      }));
    } else if (allocation) {
      take_rows(*allocation);
    }
  }
  if (needs_cells) return loaded_row_nids(reader, subnode_bid, data_bid);
  if (r == 0) nids.assign(index.ids.begin(), index.ids.end());
  return nids;
}

}  // namespace qx

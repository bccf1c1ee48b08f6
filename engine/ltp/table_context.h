// Table contexts (TC): folder hierarchies, folder contents, recipient and
// attachment lists. On the node's heap:
//
//   TCINFO (at hidUserRoot)  bType 0x7C | cCols | rgib[4] 16-bit each (TCI_bm
//                            at 8 ends the cell-existence bitmap, i.e. the row
//                            size) | hidRowIndex 32 at 10 | hnidRows 32 at 14
//                            | hidIndex 32 at 18 | TCOLDESC[cCols] from 22
//   TCOLDESC (8 bytes)       tag 32 | ibData 16 | cbData 8 | iBit 8
//   row index                a BTH: dwRowID 32 -> dwRowIndex (32 bits in
//                            Unicode files, 16 in ANSI)
//   row matrix               a heap allocation or a subnode; each data block
//                            of it holds whole rows (floor(8176 / row size)
//                            of them in 512-byte-page files), and the bytes
//                            a block has left after its last row are padding
//
// Like the property context reader, this reader reports only block-layer
// errors: a damaged table gives fewer rows or cells.
#pragma once

#include <span>
#include <vector>

#include "engine/common/props.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

// The rows of a table, in row-matrix order. Key 0 of a row holds its row id
// (U32) when one was found; cells are under their column tags (named
// property columns translated through the reader's name map).
Result<std::vector<TableRow>> read_table_context(PstReader& reader, Bid subnode_bid, Bid data_bid);

// The same rows keeping only the cells of `columns` and the row id under
// key 0; the other cells are never decoded, which spares a large contents
// table most of its cost. 8-bit cells still decode in the row's code page.
Result<std::vector<TableRow>> read_table_context(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                 std::span<const PropTag> columns);

// A row with its row id beside it (0 when it has none) rather than under
// key 0.
struct IdentifiedRow {
  std::uint32_t id = 0;
  TableRow row;
};

// read_table_context with `columns`, each row's id kept beside the row: a
// caller that keys rows by id spares one cell per row.
Result<std::vector<IdentifiedRow>> read_table_context_by_id(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                            std::span<const PropTag> columns);

// read_table_context_by_id keeping only the rows whose id is in `wanted`
// (ascending) and the rows without an id (0), whose cells a caller must
// look at; the other rows are never decoded.
Result<std::vector<IdentifiedRow>> read_table_context_rows_by_id(PstReader& reader, Bid subnode_bid, Bid data_bid,
                                                                 std::span<const PropTag> columns,
                                                                 std::span<const std::uint32_t> wanted);

// row_nid() of every row read_table_context would return, in the same
// order, without building the rows: the folder walk needs only these.
Result<std::vector<Nid>> read_table_row_nids(PstReader& reader, Bid subnode_bid, Bid data_bid);

}  // namespace qx

// Writes table contexts into a new PST: the heap streamed block by block,
// the row matrix as a data tree of whole rows, large cells as subnodes.
// Used for folder tables (hierarchy, contents, associated contents) and
// for the recipient and attachment tables inside message nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/pst_writer/ndb_writer.h"
#include "engine/pst_writer/spill_runs.h"
#include "engine/ltp/tc_builder.h"

namespace qx {

struct NodeRefs {
  std::uint64_t data_bid = 0;
  std::uint64_t subnode_bid = 0;
};

// Hands rows to the table writer one at a time; false when done.
using RowFeed = std::function<Result<bool>(EncodedRow&)>;

// Writes one table. `seed` names the row-matrix subnode (row_matrix_nid).
Result<NodeRefs> write_table(BlockWriter& ndb, const TableLayout& layout, const RowFeed& rows, std::uint32_t seed);
Result<NodeRefs> write_table(BlockWriter& ndb, const TableLayout& layout, std::span<const TableRow> rows,
                             std::uint32_t seed);

// The contents rows of one open folder: in memory up to a limit, then in a
// rows file in the spill folder.
class ContentsRowCollector {
 public:
  ContentsRowCollector(const TableLayout& layout, SpillFolder* spill, std::string file_stem,
                       std::size_t memory_limit = 8192);
  Result<void> push(const TableRow& row);
  // A row encoded already (encode_row over the collector's layout).
  Result<void> push(EncodedRow row);
  // The same with the row's serial form (EncodedRow::append_to) made
  // beforehand, on another thread (empty: made here when needed): a row
  // that goes to the rows file is then written as it stands, and what is
  // left of `row` (nothing, or the unused row) is the caller's to let go.
  Result<void> push(EncodedRow& row, std::span<const std::uint8_t> serial);
  std::uint64_t size() const { return count_; }
  bool spilled() const { return file_.has_value(); }
  // Feeds every row in push order.
  Result<RowFeed> feed();

 private:
  const TableLayout& layout_;
  SpillFolder* spill_;
  std::string stem_;
  std::size_t limit_;
  std::vector<EncodedRow> memory_;
  std::optional<RecordFile> file_;
  Result<void> start_file();
  std::vector<std::uint8_t> scratch_;
  std::uint64_t count_ = 0;
  std::size_t memory_pos_ = 0;
};

}  // namespace qx

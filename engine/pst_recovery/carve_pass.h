// The carving pass: one sequential read of the whole source that
//   - checks every aligned page for a B-tree page trailer and keeps the
//     entries of the leaf pages;
//   - checks the blocks the live block B-tree names (trailer and CRC);
//   - with a deep scan, also finds every data block by its trailer at each
//     alignment boundary, and B-tree pages that lie off the page grid.
// The source is read in windows carved on the worker pool, a bounded
// number at a time through reused buffers, so memory stays flat whatever
// its size; what they find is taken in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/common/error.h"
#include "engine/pst_recovery/ndb_carver.h"

namespace qx {

// An index entry found in a page of the file; `page_bid` ranks copies of
// one entry (a later page holds the newer copy).
struct CarvedBbtEntry {
  BbtEntry entry;
  std::uint64_t page_bid = 0;
  friend bool operator==(const CarvedBbtEntry&, const CarvedBbtEntry&) = default;
};
struct CarvedNbtEntry {
  NbtEntry entry;
  std::uint64_t page_bid = 0;
  friend bool operator==(const CarvedNbtEntry&, const CarvedNbtEntry&) = default;
};

struct CarveOptions {
  NdbLayout layout;
  bool deep = false;
  // Blocks to check, ascending by offset; the verdicts come back in the
  // same order.
  std::span<const BbtEntry> verify;
  // Or, in place of `verify`, the blocks to check handed on one at a time,
  // ascending by offset (null at the end), each one's verdict handed to
  // `on_verdict` as the pass takes the window it ends in (those it never
  // reaches: Mismatch, at the end), so that the list is never held whole.
  // `on_verdict` answers false to stop the pass (`stopped` is then set).
  std::function<Result<const BbtEntry*>()> next_to_verify;
  std::function<bool(const BbtEntry& entry, BlockCheck verdict)> on_verdict;
  // Called with the bytes read so far; answers false to stop (cancelled).
  std::function<bool(std::uint64_t done)> on_progress;
  // When set, the entries of carved block leaf pages and (deep) the blocks
  // found by their trailers are handed here as they are found instead of
  // being kept in `bbt` and `trailer_blocks`, so that a bounded sorter can
  // take them; `trailer` tells which. Answers false to stop the pass
  // (`stopped` is then set).
  std::function<bool(const BbtEntry& entry, bool trailer)> on_block;
  // When set, the entries of carved node leaf pages are handed here as
  // they are found instead of being kept in `nbt`. Answers false to stop
  // the pass.
  std::function<bool(const CarvedNbtEntry& entry)> on_node;
  std::size_t window_bytes = 1u << 20;
};

// The node B-tree page with the highest block id met, and the highest level
// any node B-tree page had: when that page is also of the top level it is
// the root of the newest tree (a change rewrites the path up to the root
// under new ids).
struct NewestPage {
  std::uint64_t offset = 0;
  std::uint64_t bid = 0;
  std::uint8_t level = 0;
  bool found = false;
  friend bool operator==(const NewestPage&, const NewestPage&) = default;
};

struct CarveResult {
  NewestPage newest_nbt;
  std::uint8_t top_nbt_level = 0;
  std::vector<CarvedBbtEntry> bbt;
  std::vector<CarvedNbtEntry> nbt;
  // Message entries in the unused part of node leaf pages.
  std::vector<NbtEntry> slack_nodes;
  std::vector<BbtEntry> trailer_blocks;  // deep: blocks found by their trailers (CRC checked)
  std::vector<BlockCheck> verdicts;      // one per entry of `verify` (none when streamed)
  std::uint64_t bbt_pages = 0;
  std::uint64_t nbt_pages = 0;
  std::uint64_t offgrid_pages = 0;
  std::uint64_t trailer_block_count = 0;  // deep: blocks found by their trailers
  bool cancelled = false;
  bool stopped = false;  // `on_block`, `on_node` or `on_verdict` answered false
};

// `read_at(offset, buffer)` fills as much of the buffer as the source holds
// there and answers the count (0 at the end), or an error. It is called
// from several threads at once, for parts of a window.
using RangeReader = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

Result<CarveResult> carve_source(const RangeReader& read_at, std::uint64_t length, const CarveOptions& options);

}  // namespace qx

// The rebuilt node and block indexes: the live B-trees where they
// validated, filled in from carved pages and, with a deep scan, from the
// blocks found by their trailers. Every block the rebuilt block index names
// has had its trailer and CRC checked at that offset.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "engine/common/error.h"
#include "engine/ndb/btree.h"
#include "engine/pst_recovery/carve_pass.h"
#include "engine/pst_recovery/disk_index.h"

namespace qx {

// A candidate for the block index, ranked by what vouches for it.
struct BlockCandidate {
  Bid bid;
  std::uint64_t offset;
  std::uint16_t size;
  std::uint16_t inflated;
  std::uint8_t rank;
  std::uint8_t pad[3];
};
struct BlockCandidateOrder {
  bool operator()(const BlockCandidate& a, const BlockCandidate& b) const {
    if (a.bid != b.bid) return a.bid < b.bid;
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.offset != b.offset) return a.offset < b.offset;
    // A total order, so that the choice does not depend on where the runs
    // were cut.
    if (a.size != b.size) return a.size < b.size;
    return a.inflated < b.inflated;
  }
};

// The live block index's entries by offset, as the carving pass checks
// them; the rest of the entry orders copies at one offset (a damaged tree).
struct BlockOffsetOrder {
  bool operator()(const BbtEntry& a, const BbtEntry& b) const {
    return std::tie(a.offset, a.bid, a.stored_size, a.inflated_size) <
           std::tie(b.offset, b.bid, b.stored_size, b.inflated_size);
  }
};
using LiveBlocksByOffset = SpillSorter<BbtEntry, BlockOffsetOrder>;

// Block-index candidates found while the source is carved (entries of
// carved leaf pages, blocks found by their trailers), gathered in bounded
// memory: beyond the bound they spill to the run's index folder.
class FoundBlocks {
 public:
  FoundBlocks(RecoveryIndexFolder& folder, std::size_t memory_bytes);
  Result<void> add(const BbtEntry& entry, bool trailer);
  // An entry of the live tree, with the carving pass's verdict on its block.
  Result<void> add_live(const BbtEntry& entry, BlockCheck verdict);
  SpillSorter<BlockCandidate, BlockCandidateOrder>& sorter() { return sorter_; }

 private:
  SpillSorter<BlockCandidate, BlockCandidateOrder> sorter_;
};

struct IndexInputs {
  // Block index: the live entries and their verdicts from the carving pass
  // (same order; or none, handed to `found_blocks` with their verdicts
  // during the pass), carved leaf entries, blocks found by their trailers.
  std::vector<BbtEntry>* live_blocks = nullptr;
  std::vector<BlockCheck>* live_verdicts = nullptr;
  std::vector<CarvedBbtEntry>* carved_blocks = nullptr;
  std::vector<BbtEntry>* trailer_blocks = nullptr;
  // Or, in place of the two lists above, what the carving pass handed on.
  FoundBlocks* found_blocks = nullptr;
  // Node index: the live entries and the key ranges the live tree could not
  // read (everything when there is no live tree).
  std::vector<NbtEntry>* live_nodes = nullptr;
  const std::vector<KeyRange>* node_gaps = nullptr;
  std::vector<CarvedNbtEntry>* carved_nodes = nullptr;
  // Message node entries left in the unused part of leaf pages (removed
  // from the tree since): stale unless the index holds the node.
  const std::vector<NbtEntry>* slack_nodes = nullptr;
};

struct RebuiltIndexes {
  BtreeIndexes index;
  // Carved node entries the live tree does not hold and no gap explains:
  // nodes that were deleted (the newest copy of each).
  std::vector<NbtEntry> stale_nodes;
  // Older copies of message nodes the index holds, naming other data (an
  // earlier version of the message); each pair of data and subnode blocks
  // once.
  std::vector<NbtEntry> older_copies;
  std::uint64_t filled_nodes = 0;    // nodes taken from carved pages into gaps
  std::uint64_t carved_blocks = 0;   // blocks known only from carved pages or trailers
  std::uint64_t dropped_blocks = 0;  // index entries whose block did not check
  bool spilled = false;
};

// Checks one block the live tree did not vouch for (reads it from the
// source).
using BlockVerifier = std::function<BlockCheck(const BbtEntry&)>;

// The inputs are consumed (their vectors emptied; the gaps and slack nodes
// are only read). The node lists are sorted in place (on the worker pool
// when large) and merged; the block candidates go through a sorter that
// spills to `folder` beyond `memory_bytes`.
Result<RebuiltIndexes> rebuild_indexes(IndexInputs inputs, const BlockVerifier& verify, RecoveryIndexFolder& folder,
                                       std::size_t memory_bytes);

}  // namespace qx

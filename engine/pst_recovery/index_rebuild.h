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

// A candidate for the node index: a live entry or a copy in a carved page.
struct NodeCandidate {
  NbtEntry entry;
  std::uint64_t page_bid;
  std::uint8_t live;
  std::uint8_t pad[7];
};
struct NodeOrder {
  bool operator()(const NodeCandidate& a, const NodeCandidate& b) const {
    if (a.entry.nid != b.entry.nid) return a.entry.nid < b.entry.nid;
    if (a.live != b.live) return a.live > b.live;
    if (a.page_bid != b.page_bid) return a.page_bid > b.page_bid;
    // A total order, so that the choice among copies does not depend on
    // where the runs were cut.
    if (a.entry.data_bid != b.entry.data_bid) return a.entry.data_bid < b.entry.data_bid;
    if (a.entry.subnode_bid != b.entry.subnode_bid) return a.entry.subnode_bid < b.entry.subnode_bid;
    return a.entry.parent_nid < b.entry.parent_nid;
  }
  bool operator()(const NbtEntry& a, const NbtEntry& b) const { return (*this)(live(a), live(b)); }
  bool operator()(const CarvedNbtEntry& a, const CarvedNbtEntry& b) const { return (*this)(carved(a), carved(b)); }
  static NodeCandidate live(const NbtEntry& e) { return NodeCandidate{e, ~std::uint64_t{0}, 1, {}}; }
  static NodeCandidate carved(const CarvedNbtEntry& e) { return NodeCandidate{e.entry, e.page_bid, 0, {}}; }
};

// The key range each carved node leaf page covers (24 bytes a page). A
// node whose newest copy is in page P is stale (deleted since) when a
// newer page covers its key and no longer holds it.
class PageRanges {
 public:
  void add(const CarvedNbtEntry& e);
  void seal();
  bool superseded(std::uint64_t key, std::uint64_t page_bid) const;

 private:
  struct Range {
    std::uint64_t first, last, page_bid;
  };
  // By page as they come (a page's entries come together; copies of one
  // page are joined when sealed), then by first key.
  std::vector<Range> ranges_;
};

// Node-index candidates: the live tree's entries and those of carved leaf
// pages, each kind in a bounded sorter of its own (beyond the bound they
// spill to the run's index folder), and the key ranges of the carved pages.
// The live entries can be handed on again when a walk starts over.
class FoundNodes {
 public:
  FoundNodes(RecoveryIndexFolder& folder, std::size_t memory_bytes);
  Result<void> add_live(const NbtEntry& entry);
  void discard_live() { live_.discard(); }
  Result<void> add_carved(const CarvedNbtEntry& entry);
  std::uint64_t live_count() const { return live_.size(); }
  std::uint64_t carved_count() const { return carved_.size(); }
  bool spilled() const { return live_.spilled() || carved_.spilled(); }

  SpillSorter<NbtEntry, NodeOrder>& live() { return live_; }
  SpillSorter<CarvedNbtEntry, NodeOrder>& carved() { return carved_; }
  PageRanges& ranges() { return ranges_; }

 private:
  SpillSorter<NbtEntry, NodeOrder> live_;
  SpillSorter<CarvedNbtEntry, NodeOrder> carved_;
  PageRanges ranges_;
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
  // Or, in place of the live and carved node lists, what the walk and the
  // carving pass handed on.
  FoundNodes* found_nodes = nullptr;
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

// The inputs are consumed (their vectors and sorters emptied; the gaps and
// slack nodes are only read). The block and node candidates go through
// sorters that spill to `folder` beyond `memory_bytes` each.
Result<RebuiltIndexes> rebuild_indexes(IndexInputs inputs, const BlockVerifier& verify, RecoveryIndexFolder& folder,
                                       std::size_t memory_bytes);

}  // namespace qx

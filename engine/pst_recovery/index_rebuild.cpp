/*
 * Merges what the live trees, carved leaf pages, block trailers and page slack say about nodes and
 * blocks into one node index and one block index. Candidates pass through sorters that deliver
 * each id's copies together, best first, so choosing comes down to looking at the front of a
 * group. Nodes are settled first, by merging a live and a carved stream; blocks follow from a
 * single sorter, and slack nodes are then judged against the finished node list. The key ranges of
 * carved pages must be complete and sealed before any node is judged. The first sorter or index
 * error ends the rebuild.
 */
#include "engine/pst_recovery/index_rebuild.h"

#include <algorithm>
#include <optional>

#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

// Ranks of a block-index candidate: what vouches for it.
enum : std::uint8_t {
  // BlockCandidateOrder puts higher ranks first, so these numbers are the order of preference.
  // Entries of kRankTrailer and above are taken without calling the verifier.
  kRankRejected = 0,  // named by the live tree, did not check
  kRankCarvedPage = 1,
  kRankTrailer = 2,
  kRankLive = 3,
};

BlockCandidate candidate(const BbtEntry& e, std::uint8_t rank) {
  return BlockCandidate{e.bid, e.offset, e.stored_size, e.inflated_size, rank, {}};
}

// Both ends of a range count as inside. With no gaps the answer is false.
bool in_gaps(const std::vector<KeyRange>& gaps, std::uint64_t key) {
  for (const KeyRange& g : gaps)
    if (key >= g.first && key <= g.last) return true;
  return false;
}

template <typename T>
void release(std::vector<T>* v) {
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  if (v) std::vector<T>().swap(*v);
}

}  // namespace

// Only the last range is compared, so entries of one page must come in a row to share a range:
// nids 40, 20, 60 from page 7 give 20 to 60. A page met again later starts a second range, which
// seal() joins.
void PageRanges::add(const CarvedNbtEntry& e) {
  if (ranges_.empty() || ranges_.back().page_bid != e.page_bid) {
    ranges_.push_back(Range{e.entry.nid, e.entry.nid, e.page_bid});
    return;
  }
  Range& r = ranges_.back();
  r.first = std::min<std::uint64_t>(r.first, e.entry.nid);
  r.last = std::max<std::uint64_t>(r.last, e.entry.nid);
}

// Must run after the last add() and before superseded(), whose binary search needs the ranges
// ordered by first key.
void PageRanges::seal() {
  // One range per page id, ascending, then by first key.
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.page_bid < b.page_bid; });
  // Compacts in place: kept never passes i, so no range is overwritten before it is read.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (kept > 0 && ranges_[kept - 1].page_bid == ranges_[i].page_bid) {
      ranges_[kept - 1].first = std::min(ranges_[kept - 1].first, ranges_[i].first);
      ranges_[kept - 1].last = std::max(ranges_[kept - 1].last, ranges_[i].last);
    } else {
      ranges_[kept++] = ranges_[i];
    }
  }
  ranges_.resize(kept);
  ranges_.shrink_to_fit();
  std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
}

// Starts behind the last range whose first key is not above the key and steps back. With page 5
// covering 10 to 50 and page 9 covering 20 to 90, key 30 from page 5 is superseded, while key 30
// from page 9 is not, as only a greater page id counts.
bool PageRanges::superseded(std::uint64_t key, std::uint64_t page_bid) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), key,
                             [](std::uint64_t k, const Range& r) { return k < r.first; });
  // Pages of one tree version never overlap: a few versions deep is all
  // there is to look through.
  for (int looked = 0; it != ranges_.begin() && looked < 256; ++looked) {
    --it;
    if (it->last >= key && it->page_bid > page_bid) return true;
  }
  return false;
}

FoundNodes::FoundNodes(RecoveryIndexFolder& folder, std::size_t memory_bytes)
    : live_(folder, "nbt_live", memory_bytes), carved_(folder, "nbt_carved", memory_bytes) {}

Result<void> FoundNodes::add_live(const NbtEntry& entry) { return live_.push(entry); }

Result<void> FoundNodes::add_carved(const CarvedNbtEntry& entry) {
  ranges_.add(entry);
  return carved_.push(entry);
}

FoundBlocks::FoundBlocks(RecoveryIndexFolder& folder, std::size_t memory_bytes)
    : sorter_(folder, "bbt", memory_bytes) {}

Result<void> FoundBlocks::add(const BbtEntry& entry, bool trailer) {
  return sorter_.push(candidate(entry, trailer ? kRankTrailer : kRankCarvedPage));
}

// A block that failed its check is kept as a candidate, so that its offset is not tried again and
// the loss can be counted.
Result<void> FoundBlocks::add_live(const BbtEntry& entry, BlockCheck verdict) {
  return sorter_.push(candidate(entry, verdict == BlockCheck::Good ? kRankLive : kRankRejected));
}

Result<RebuiltIndexes> rebuild_indexes(IndexInputs in, const BlockVerifier& verify, RecoveryIndexFolder& folder,
                                       std::size_t memory_bytes) {
  RebuiltIndexes out;
  // The nodes first: their sorters are emptied before the block index
  // grows.
  std::vector<NbtEntry> nbt;
  {
    std::optional<FoundNodes> own;
    if (!in.found_nodes) own.emplace(folder, memory_bytes);
    FoundNodes& found = in.found_nodes ? *in.found_nodes : *own;
    if (in.live_nodes) {
      for (const NbtEntry& e : *in.live_nodes)
        if (auto pushed = found.add_live(e); !pushed) return std::unexpected(std::move(pushed).error());
      release(in.live_nodes);
    }
    if (in.carved_nodes) {
      for (const CarvedNbtEntry& e : *in.carved_nodes)
        if (auto pushed = found.add_carved(e); !pushed) return std::unexpected(std::move(pushed).error());
      release(in.carved_nodes);
    }
    PageRanges& ranges = found.ranges();
    ranges.seal();
    static const std::vector<KeyRange> kNoGaps;
    // Without a gap list no carved node can fill in, and nodes known only from carved pages end up
    // stale.
    const std::vector<KeyRange>& gaps = in.node_gaps ? *in.node_gaps : kNoGaps;
    bool have = false;
    Nid current = 0;
    std::vector<std::pair<Bid, Bid>> seen_data;  // data and subnode blocks of the current nid's copies
    // Relies on candidates arriving in NodeOrder: the first of a nid decides where the node goes,
    // and the rest are older copies.
    auto take = [&](const NodeCandidate& c) {
      if (have && c.entry.nid == current) {
        // An older copy: kept aside when it names other data.
        if (nid_type(c.entry.nid) == kNidTypeNormalMessage && c.entry.data_bid != 0 &&
            std::find(seen_data.begin(), seen_data.end(), std::pair{c.entry.data_bid, c.entry.subnode_bid}) ==
                seen_data.end()) {
          seen_data.emplace_back(c.entry.data_bid, c.entry.subnode_bid);
          out.older_copies.push_back(c.entry);
        }
        return;
      }
      have = true;
      current = c.entry.nid;
      // Starting with the chosen copy's own pair keeps an older copy that names the same blocks
      // out of older_copies.
      seen_data.assign(1, {c.entry.data_bid, c.entry.subnode_bid});
      // A carved node needs a gap around its nid and no newer page covering it. If page 5 holds
      // nid 150 and page 9 covers 120 to 180 without it, the node is stale; had page 9 held it,
      // that copy would have come first.
      if (c.live) {
        nbt.push_back(c.entry);
      } else if (in_gaps(gaps, c.entry.nid) && !ranges.superseded(c.entry.nid, c.page_bid)) {
        nbt.push_back(c.entry);
        ++out.filled_nodes;
      } else {
        out.stale_nodes.push_back(c.entry);
      }
    };
    // The two streams merged: a live entry goes before every carved copy
    // of its id.
    auto& live = found.live();
    auto& carved = found.carved();
    if (auto opened = live.open(); !opened) return std::unexpected(std::move(opened).error());
    if (auto opened = carved.open(); !opened) return std::unexpected(std::move(opened).error());
    const NodeOrder order;
    auto next_live = live.next();
    if (!next_live) return std::unexpected(std::move(next_live).error());
    // Each carved copy first lets through the live entries that sort before it. With live 3, 5, 8
    // and carved 5, 6 the order is live 3, live 5, carved 5, carved 6, and the loop below takes
    // live 8.
    for (;;) {
      auto next_carved = carved.next();
      if (!next_carved) return std::unexpected(std::move(next_carved).error());
      if (!*next_carved) break;
      const NodeCandidate copy = NodeOrder::carved(**next_carved);
      while (*next_live && !order(copy, NodeOrder::live(**next_live))) {
        take(NodeOrder::live(**next_live));
        next_live = live.next();
        if (!next_live) return std::unexpected(std::move(next_live).error());
      }
      take(copy);
    }
    while (*next_live) {
      take(NodeOrder::live(**next_live));
      next_live = live.next();
      if (!next_live) return std::unexpected(std::move(next_live).error());
    }
  }

  // The callable holds the folder by reference, so the folder must outlive its use.
  BbtIndex bbt(BbtSpill{[&folder] { return folder.path(); }});
  {
    std::optional<FoundBlocks> own;
    if (!in.found_blocks) own.emplace(folder, memory_bytes);
    // Lists given along with found_blocks go into its sorter too, so both sources compete in the
    // same groups.
    auto& blocks = in.found_blocks ? in.found_blocks->sorter() : own->sorter();
    if (in.live_blocks) {
      for (std::size_t i = 0; i < in.live_blocks->size(); ++i) {
        // Verdicts pair with entries by position; an entry without one counts as rejected.
        const bool good = in.live_verdicts && i < in.live_verdicts->size() && (*in.live_verdicts)[i] == BlockCheck::Good;
        if (auto pushed = blocks.push(candidate((*in.live_blocks)[i], good ? kRankLive : kRankRejected)); !pushed)
          return std::unexpected(std::move(pushed).error());
      }
      release(in.live_blocks);
      release(in.live_verdicts);
    }
    if (in.trailer_blocks) {
      for (const BbtEntry& e : *in.trailer_blocks)
        if (auto pushed = blocks.push(candidate(e, kRankTrailer)); !pushed) return std::unexpected(std::move(pushed).error());
      release(in.trailer_blocks);
    }
    if (in.carved_blocks) {
      for (const CarvedBbtEntry& e : *in.carved_blocks)
        if (auto pushed = blocks.push(candidate(e.entry, kRankCarvedPage)); !pushed)
          return std::unexpected(std::move(pushed).error());
      release(in.carved_blocks);
    }
    out.spilled = blocks.spilled();

    // One group per block id, best first.
    std::vector<BlockCandidate> group;
    bool chose = false;
    // Settles one block id. Without a live or trailer candidate at the front, the carved page
    // entries are verified in offset order until one checks.
    auto settle = [&] {
      if (group.empty()) return;
      const BlockCandidate& best = group.front();
      chose = false;
      if (best.rank >= kRankTrailer) {
        bbt.append_ascending(BbtEntry{best.bid, best.offset, best.size, best.inflated});
        if (best.rank == kRankTrailer) ++out.carved_blocks;
        chose = true;
      } else {
        // Rejected entries sort behind the carved ones they must screen, so their offsets are
        // gathered first.
        std::vector<std::uint64_t> rejected;
        for (const BlockCandidate& c : group)
          if (c.rank == kRankRejected) rejected.push_back(c.offset);
        // Equal offsets are neighbours within a rank, so each is verified at most once. For carved
        // offsets 64, 64, 128 with 128 rejected, the verifier is called once, for 64.
        std::uint64_t last_offset = ~std::uint64_t{0};
        for (const BlockCandidate& c : group) {
          if (c.rank != kRankCarvedPage || c.offset == last_offset) continue;
          last_offset = c.offset;
          if (std::find(rejected.begin(), rejected.end(), c.offset) != rejected.end()) continue;
          const BbtEntry entry{c.bid, c.offset, c.size, c.inflated};
          if (verify && verify(entry) == BlockCheck::Good) {
            bbt.append_ascending(entry);
            ++out.carved_blocks;
            chose = true;
            break;
          }
        }
        // Counts only ids the live tree named; a carved entry that fails by itself is no loss.
        if (!chose && !rejected.empty()) ++out.dropped_blocks;
      }
      group.clear();
    };
    // At most one entry per candidate, in ascending id order (the drain's):
    // the reserve only takes the pages the entries fill.
    bbt.reserve(static_cast<std::size_t>(blocks.size()));
    auto drained = blocks.drain([&](const BlockCandidate& c) {
      if (!group.empty() && group.front().bid != c.bid) settle();
      group.push_back(c);
    });
    if (!drained) return std::unexpected(std::move(drained).error());
    // The drain settles a group when the next id appears, so the last one is still waiting here.
    settle();
    // The appends above are not checked one by one; a failure among them is picked up here.
    if (auto written = bbt.status(); !written) return std::unexpected(std::move(written).error());
  }
  if (in.slack_nodes && !in.slack_nodes->empty()) {
    // nbt is in nid order (drained sorted); stale copies already known are
    // not repeated.
    std::vector<Nid> known;
    for (const NbtEntry& e : out.stale_nodes) known.push_back(e.nid);
    std::sort(known.begin(), known.end());
    std::vector<NbtEntry> slack = *in.slack_nodes;
    std::sort(slack.begin(), slack.end(), [](const NbtEntry& a, const NbtEntry& b) { return a.nid < b.nid; });
    for (const NbtEntry& e : slack) {
      const auto live = std::lower_bound(nbt.begin(), nbt.end(), e.nid,
                                         [](const NbtEntry& n, Nid nid) { return n.nid < nid; });
      // The index already holds this nid, so the slack entry matters only if it names a pair of
      // blocks not yet recorded for it.
      if (live != nbt.end() && live->nid == e.nid) {
        // An earlier version of a node the index holds.
        const bool same = live->data_bid == e.data_bid && live->subnode_bid == e.subnode_bid;
        const bool known_copy = std::any_of(out.older_copies.begin(), out.older_copies.end(), [&](const NbtEntry& o) {
          return o.nid == e.nid && o.data_bid == e.data_bid && o.subnode_bid == e.subnode_bid;
        });
        if (!same && !known_copy) out.older_copies.push_back(e);
        continue;
      }
      if (std::binary_search(known.begin(), known.end(), e.nid)) continue;
      // Inserting in place keeps the list sorted for the binary search, and a second slack entry
      // with this nid is then skipped.
      known.insert(std::upper_bound(known.begin(), known.end(), e.nid), e.nid);
      out.stale_nodes.push_back(e);
    }
  }
  // Has to follow the slack pass, which still searches nbt.
  out.index = build_btree_indexes(std::move(bbt), std::move(nbt));
  if (auto written = out.index.nbt.status(); !written) return std::unexpected(std::move(written).error());
  return out;
}

}  // namespace qx

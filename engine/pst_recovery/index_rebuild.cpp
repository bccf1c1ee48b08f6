#include "engine/pst_recovery/index_rebuild.h"

#include <algorithm>
#include <map>
#include <optional>

#include "engine/ndb/pst_reader.h"

namespace qx {

namespace {

// Ranks of a block-index candidate: what vouches for it.
enum : std::uint8_t {
  kRankRejected = 0,  // named by the live tree, did not check
  kRankCarvedPage = 1,
  kRankTrailer = 2,
  kRankLive = 3,
};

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
};

NodeCandidate live_candidate(const NbtEntry& e) { return NodeCandidate{e, ~std::uint64_t{0}, 1, {}}; }

BlockCandidate candidate(const BbtEntry& e, std::uint8_t rank) {
  return BlockCandidate{e.bid, e.offset, e.stored_size, e.inflated_size, rank, {}};
}

bool in_gaps(const std::vector<KeyRange>& gaps, std::uint64_t key) {
  for (const KeyRange& g : gaps)
    if (key >= g.first && key <= g.last) return true;
  return false;
}

// The key range each carved leaf page covers. A node whose newest copy is
// in page P is stale (deleted since) when a newer page covers its key and
// no longer holds it.
class PageRanges {
 public:
  void add(const CarvedNbtEntry& e) {
    auto [it, fresh] = pages_.try_emplace(e.page_bid, Range{e.entry.nid, e.entry.nid, e.page_bid});
    if (!fresh) {
      it->second.first = std::min<std::uint64_t>(it->second.first, e.entry.nid);
      it->second.last = std::max<std::uint64_t>(it->second.last, e.entry.nid);
    }
  }
  void seal() {
    for (const auto& [bid, range] : pages_) by_first_.push_back(range);
    std::map<std::uint64_t, Range>().swap(pages_);
    std::sort(by_first_.begin(), by_first_.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  }
  bool superseded(std::uint64_t key, std::uint64_t page_bid) const {
    auto it = std::upper_bound(by_first_.begin(), by_first_.end(), key,
                               [](std::uint64_t k, const Range& r) { return k < r.first; });
    // Pages of one tree version never overlap: a few versions deep is all
    // there is to look through.
    for (int looked = 0; it != by_first_.begin() && looked < 256; ++looked) {
      --it;
      if (it->last >= key && it->page_bid > page_bid) return true;
    }
    return false;
  }

 private:
  struct Range {
    std::uint64_t first, last, page_bid;
  };
  std::map<std::uint64_t, Range> pages_;
  std::vector<Range> by_first_;
};

template <typename T>
void release(std::vector<T>* v) {
  if (v) std::vector<T>().swap(*v);
}

}  // namespace

FoundBlocks::FoundBlocks(RecoveryIndexFolder& folder, std::size_t memory_bytes)
    : sorter_(folder, "bbt", memory_bytes) {}

Result<void> FoundBlocks::add(const BbtEntry& entry, bool trailer) {
  return sorter_.push(candidate(entry, trailer ? kRankTrailer : kRankCarvedPage));
}

Result<RebuiltIndexes> rebuild_indexes(IndexInputs in, const BlockVerifier& verify, RecoveryIndexFolder& folder,
                                       std::size_t memory_bytes) {
  RebuiltIndexes out;
  BbtIndex bbt(BbtSpill{[&folder] { return folder.path(); }});
  {
    std::optional<FoundBlocks> own;
    if (!in.found_blocks) own.emplace(folder, memory_bytes);
    auto& blocks = in.found_blocks ? in.found_blocks->sorter() : own->sorter();
    if (in.live_blocks) {
      for (std::size_t i = 0; i < in.live_blocks->size(); ++i) {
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
    auto settle = [&] {
      if (group.empty()) return;
      const BlockCandidate& best = group.front();
      chose = false;
      if (best.rank >= kRankTrailer) {
        bbt.append_ascending(BbtEntry{best.bid, best.offset, best.size, best.inflated});
        if (best.rank == kRankTrailer) ++out.carved_blocks;
        chose = true;
      } else {
        std::vector<std::uint64_t> rejected;
        for (const BlockCandidate& c : group)
          if (c.rank == kRankRejected) rejected.push_back(c.offset);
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
    settle();
    if (auto written = bbt.status(); !written) return std::unexpected(std::move(written).error());
  }

  std::vector<NbtEntry> nbt;
  {
    // Both lists are in memory already: each is sorted in place and the
    // two are merged.
    std::vector<NbtEntry> no_live;
    std::vector<NbtEntry>& live = in.live_nodes ? *in.live_nodes : no_live;
    sort_index_records(live, [](const NbtEntry& a, const NbtEntry& b) {
      return NodeOrder()(live_candidate(a), live_candidate(b));
    });
    std::vector<CarvedNbtEntry> no_carved;
    std::vector<CarvedNbtEntry>& carved = in.carved_nodes ? *in.carved_nodes : no_carved;
    PageRanges ranges;
    for (const CarvedNbtEntry& e : carved) ranges.add(e);
    ranges.seal();
    sort_index_records(carved, [](const CarvedNbtEntry& a, const CarvedNbtEntry& b) {
      return NodeOrder()(NodeCandidate{a.entry, a.page_bid, 0, {}}, NodeCandidate{b.entry, b.page_bid, 0, {}});
    });
    static const std::vector<KeyRange> kNoGaps;
    const std::vector<KeyRange>& gaps = in.node_gaps ? *in.node_gaps : kNoGaps;
    bool have = false;
    Nid current = 0;
    std::vector<std::pair<Bid, Bid>> seen_data;  // data and subnode blocks of the current nid's copies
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
      seen_data.assign(1, {c.entry.data_bid, c.entry.subnode_bid});
      if (c.live) {
        nbt.push_back(c.entry);
      } else if (in_gaps(gaps, c.entry.nid) && !ranges.superseded(c.entry.nid, c.page_bid)) {
        nbt.push_back(c.entry);
        ++out.filled_nodes;
      } else {
        out.stale_nodes.push_back(c.entry);
      }
    };
    const NodeOrder order;
    auto next_live = live.begin();
    for (const CarvedNbtEntry& e : carved) {
      const NodeCandidate copy{e.entry, e.page_bid, 0, {}};
      for (; next_live != live.end() && !order(copy, live_candidate(*next_live)); ++next_live)
        take(live_candidate(*next_live));
      take(copy);
    }
    for (; next_live != live.end(); ++next_live) take(live_candidate(*next_live));
    release(in.carved_nodes);
    release(in.live_nodes);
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
      known.insert(std::upper_bound(known.begin(), known.end(), e.nid), e.nid);
      out.stale_nodes.push_back(e);
    }
  }
  out.index = build_btree_indexes(std::move(bbt), std::move(nbt));
  return out;
}

}  // namespace qx

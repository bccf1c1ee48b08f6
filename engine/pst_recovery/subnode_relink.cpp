#include "engine/pst_recovery/subnode_relink.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/common/binary_reader.h"
#include "engine/ltp/heap.h"

namespace qx {

namespace {

// Property types whose value sits in the record itself (no HNID).
bool value_in_place(std::uint16_t type) {
  switch (type) {
    case 0x0002:  // short
    case 0x0003:  // long
    case 0x0004:  // float
    case 0x000A:  // error
    case 0x000B:  // boolean
      return true;
    default: return false;
  }
}

// Subnodes a message keeps besides its values: the recipient and
// attachment tables and the attachment objects.
bool structural(Nid nid) {
  const std::uint8_t type = nid_type(nid);
  return nid == kNidRecipientTable || type == kNidTypeAttachmentTable || type == kNidTypeAttachment;
}

bool holds_attachments(const OrphanSubnodeTree& tree) {
  for (const SubnodeEntry& e : tree.entries)
    if (nid_type(e.nid) == kNidTypeAttachmentTable || nid_type(e.nid) == kNidTypeAttachment) return true;
  return false;
}

std::vector<Nid> value_key(const OrphanSubnodeTree& tree) {
  std::vector<Nid> key;
  for (const SubnodeEntry& e : tree.entries)
    if (!structural(e.nid)) key.push_back(e.nid);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  return key;
}

// The block ids a tree spans: its own and those of its entries.
struct Span {
  Bid lo = 0, hi = 0;
};
Span span_of(const OrphanSubnodeTree& tree) {
  Span s{tree.bid, tree.bid};
  for (const SubnodeEntry& e : tree.entries)
    for (Bid b : {e.data_bid, e.subnode_bid}) {
      if (b == 0) continue;
      s.lo = std::min(s.lo, b);
      s.hi = std::max(s.hi, b);
    }
  return s;
}

// How far a context's block lies from a tree's blocks: none inside the
// span, else the gap to its nearer end.
std::uint64_t gap(Bid bid, Span s) {
  if (bid < s.lo) return s.lo - bid;
  if (bid > s.hi) return bid - s.hi;
  return 0;
}

using Members = std::set<std::pair<Bid, std::size_t>>;  // (block id, position), the ones still free

// The nearest of the offers: its position, or none when there is none or
// two are equally near.
struct Nearest {
  std::optional<std::size_t> at;
  std::uint64_t distance = ~std::uint64_t{0};
  bool tie = false;
  void offer(std::uint64_t d, std::size_t position) {
    if (d < distance) {
      distance = d;
      at = position;
      tie = false;
    } else if (d == distance && at != position) {
      tie = true;
    }
  }
  std::optional<std::size_t> unique() const { return tie ? std::nullopt : at; }
};

// Trees a context looks at on each side of its block id, in the order of
// their spans' starts.
constexpr int kTreeWindow = 8;

}  // namespace

std::vector<Nid> context_value_nids(std::span<const std::uint8_t> decoded) {
  std::vector<Nid> out;
  auto heap = read_hn_block(std::optional<std::span<const std::uint8_t>>(decoded));
  if (!heap || heap->client_signature != kHnClientPropertyContext) return out;
  auto header = heap->view(heap->user_root);
  if (!header || header->size() < 8 || (*header)[1] != 2 || (*header)[2] != 6) return out;
  for (const auto& leaf : collect_bth_leaves(*heap, *header, 6, 8)) {
    for (std::size_t at = 0; at + 8 <= leaf.size(); at += 8) {
      const std::uint16_t type = load_le<std::uint16_t>(leaf.data() + at + 2);
      const std::uint32_t hnid = load_le<std::uint32_t>(leaf.data() + at + 4);
      if (value_in_place(type) || (hnid & 0x1F) == 0) continue;
      out.push_back(hnid);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::optional<std::size_t>> relink_subnode_trees(std::span<const OrphanContext> contexts,
                                                             std::span<const OrphanSubnodeTree> trees) {
  std::vector<std::optional<std::size_t>> chosen(contexts.size());
  // Trees and contexts grouped by what a match must agree on: the value
  // nids and whether attachments are held. A context whose flags are
  // unknown looks in both groups of its nids.
  std::vector<Span> spans(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) spans[i] = span_of(trees[i]);
  struct Group {
    Members trees;     // by the start of their span
    Members contexts;  // by their block id
  };
  std::map<std::pair<std::vector<Nid>, bool>, Group> groups;
  std::vector<Group*> group_of_tree(trees.size(), nullptr);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    auto& g = groups[{value_key(trees[i]), holds_attachments(trees[i])}];
    g.trees.insert({spans[i].lo, i});
    group_of_tree[i] = &g;
  }
  std::vector<std::vector<Group*>> groups_of_context(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    for (bool attached : {false, true}) {
      if (contexts[i].has_attachments && *contexts[i].has_attachments != attached) continue;
      auto it = groups.find({contexts[i].value_nids, attached});
      if (it == groups.end()) continue;
      it->second.contexts.insert({contexts[i].bid, i});
      groups_of_context[i].push_back(&it->second);
    }
  }
  auto nearest_tree = [&](std::size_t c) {
    Nearest n;
    const Bid bid = contexts[c].bid;
    for (const Group* g : groups_of_context[c]) {
      auto it = g->trees.upper_bound({bid, ~std::size_t{0}});
      auto back = it;
      for (int k = 0; k < kTreeWindow && back != g->trees.begin(); ++k) {
        --back;
        n.offer(gap(bid, spans[back->second]), back->second);
      }
      for (int k = 0; k < kTreeWindow && it != g->trees.end(); ++k, ++it) n.offer(gap(bid, spans[it->second]), it->second);
    }
    return n.unique();
  };
  auto nearest_context = [&](std::size_t t) {
    Nearest n;
    const Members& members = group_of_tree[t]->contexts;
    const Span s = spans[t];
    auto it = members.lower_bound({s.lo, 0});
    if (it != members.begin()) {
      auto before = std::prev(it);
      n.offer(gap(before->first, s), before->second);
    }
    for (; it != members.end(); ++it) {
      n.offer(gap(it->first, s), it->second);
      if (it->first > s.hi) break;
    }
    return n.unique();
  };
  // Rounds of mutual nearest pairs: a context and a tree are joined when
  // each is the other's single nearest among those still free (a context
  // inside the span of a tree's blocks is nearest of all). Joined pairs
  // leave, so that their neighbours can meet in the next round.
  for (int round = 0; round < 64; ++round) {
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      if (chosen[c] || groups_of_context[c].empty()) continue;
      const auto t = nearest_tree(c);
      if (t && nearest_context(*t) == c) joined.emplace_back(c, *t);
    }
    if (joined.empty()) break;
    for (const auto& [c, t] : joined) {
      chosen[c] = t;
      for (Group* g : groups_of_context[c]) g->contexts.erase({contexts[c].bid, c});
      group_of_tree[t]->trees.erase({spans[t].lo, t});
    }
  }
  return chosen;
}

}  // namespace qx

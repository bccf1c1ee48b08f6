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

// Attachment objects, that is: many writers keep an empty attachment
// table for a message without attachments.
bool holds_attachments(const OrphanSubnodeTree& tree) {
  for (const SubnodeEntry& e : tree.entries)
    if (nid_type(e.nid) == kNidTypeAttachment) return true;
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

std::uint64_t bid_distance(Bid a, Bid b) { return a > b ? a - b : b - a; }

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

// Blocks a context looks at on each side of its own before giving up.
constexpr int kBlockWindow = 64;

}  // namespace

namespace {

std::vector<Nid> value_nids_of(const Result<HeapOnNode>& heap) {
  std::vector<Nid> out;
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

}  // namespace

std::vector<Nid> context_value_nids(std::span<const std::uint8_t> decoded) {
  return value_nids_of(read_hn_block(std::optional<std::span<const std::uint8_t>>(decoded)));
}

std::vector<Nid> context_value_nids(std::vector<std::vector<std::uint8_t>> blocks) {
  return value_nids_of(read_hn_block(std::move(blocks)));
}

std::vector<std::optional<std::size_t>> relink_subnode_trees(std::span<const OrphanContext> contexts,
                                                             std::span<const OrphanSubnodeTree> trees) {
  std::vector<std::optional<std::size_t>> chosen(contexts.size());
  // Trees and contexts grouped by what a match must agree on: the value
  // nids and whether attachments are held. A context whose flags are
  // unknown looks in both groups of its nids.
  // The blocks of a tree that tell where it was written: its own block and
  // those of its entries that no other tree shares (data kept from an
  // earlier version of a message, such as unchanged attachments, lies
  // where that version was written).
  std::map<Bid, std::size_t> sharing;
  std::vector<std::vector<Bid>> blocks(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    for (const SubnodeEntry& e : trees[i].entries)
      for (Bid b : {e.data_bid, e.subnode_bid})
        if (b != 0 && b != trees[i].bid) blocks[i].push_back(b);
    std::sort(blocks[i].begin(), blocks[i].end());
    blocks[i].erase(std::unique(blocks[i].begin(), blocks[i].end()), blocks[i].end());
    for (Bid b : blocks[i]) ++sharing[b];
  }
  for (std::size_t i = 0; i < trees.size(); ++i) {
    std::erase_if(blocks[i], [&](Bid b) { return sharing[b] > 1; });
    blocks[i].push_back(trees[i].bid);
  }
  struct Group {
    Members blocks;    // the telling blocks of its free trees
    Members contexts;  // by their block id
  };
  std::map<std::pair<std::vector<Nid>, bool>, Group> groups;
  std::vector<Group*> group_of_tree(trees.size(), nullptr);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    auto& g = groups[{value_key(trees[i]), holds_attachments(trees[i])}];
    for (Bid b : blocks[i]) g.blocks.insert({b, i});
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
  // The free member of `members` nearest `bid`, walking outwards from it
  // while members come no farther than the nearest found.
  auto nearest_in = [](const Members& members, Bid bid, Nearest& n) {
    auto right = members.lower_bound({bid, 0});
    auto left = right;
    for (int k = 0; k < kBlockWindow; ++k) {
      const bool has_left = left != members.begin();
      const bool has_right = right != members.end();
      if (!has_left && !has_right) break;
      const std::uint64_t dl = has_left ? bid_distance(bid, std::prev(left)->first) : ~std::uint64_t{0};
      const std::uint64_t dr = has_right ? bid_distance(bid, right->first) : ~std::uint64_t{0};
      const std::uint64_t d = std::min(dl, dr);
      if (d > n.distance) break;
      if (dl <= dr) {
        --left;
        n.offer(d, left->second);
      } else {
        n.offer(d, right->second);
        ++right;
      }
    }
  };
  auto nearest_tree = [&](std::size_t c) {
    Nearest n;
    for (const Group* g : groups_of_context[c]) nearest_in(g->blocks, contexts[c].bid, n);
    return n.unique();
  };
  auto nearest_context = [&](std::size_t t) {
    Nearest n;
    for (Bid b : blocks[t]) nearest_in(group_of_tree[t]->contexts, b, n);
    return n.unique();
  };
  // Rounds of mutual nearest pairs: a context and a tree are joined when
  // each is the other's single nearest among those still free. Joined
  // pairs leave, so that their neighbours can meet in the next round.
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
      for (Bid b : blocks[t]) group_of_tree[t]->blocks.erase({b, t});
    }
  }
  return chosen;
}

}  // namespace qx

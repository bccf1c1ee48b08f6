#include "engine/pst_recovery/subnode_relink.h"

#include <algorithm>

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

std::uint64_t bid_distance(Bid a, Bid b) { return a > b ? a - b : b - a; }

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

std::uint32_t SubnodeRelinker::key_of(std::span<const Nid> value_nids) {
  std::vector<Nid> key(value_nids.begin(), value_nids.end());
  return keys_.try_emplace(std::move(key), static_cast<std::uint32_t>(keys_.size())).first->second;
}

void SubnodeRelinker::add_context(Bid bid, std::span<const Nid> value_nids, std::optional<bool> has_attachments) {
  contexts_.push_back(Context{bid, key_of(value_nids),
                              static_cast<std::int8_t>(has_attachments ? (*has_attachments ? 1 : 0) : -1)});
}

void SubnodeRelinker::add_tree(Bid bid, std::span<const SubnodeEntry> entries) {
  std::vector<Nid> key;
  bool attachments = false;
  const std::size_t first = blocks_.size();
  for (const SubnodeEntry& e : entries) {
    if (!structural(e.nid)) key.push_back(e.nid);
    // Attachment objects, that is: many writers keep an empty attachment
    // table for a message without attachments.
    if (nid_type(e.nid) == kNidTypeAttachment) attachments = true;
    for (Bid b : {e.data_bid, e.subnode_bid})
      if (b != 0 && b != bid) blocks_.push_back(b);
  }
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  const auto mine = blocks_.begin() + static_cast<std::ptrdiff_t>(first);
  std::sort(mine, blocks_.end());
  blocks_.erase(std::unique(mine, blocks_.end()), blocks_.end());
  block_begin_.push_back(blocks_.size());
  trees_.push_back(Tree{bid, key_of(key) * 2 + (attachments ? 1u : 0u)});
}

namespace {

// A tree's telling block or a context: 12 bytes, as a whole archive's
// trees and contexts are held at once.
struct __attribute__((packed)) Member {
  Bid bid = 0;
  std::uint32_t index = 0;  // the tree's or the context's number
};

// The free members of each group, by block id (then number); joined
// pairs leave.
class Groups {
 public:
  // `each(visit)` calls visit(group, member) for every member, the same
  // way each time it is called.
  template <typename Each>
  Groups(std::size_t group_total, Each each) : first_(group_total + 1, 0) {
    each([&](std::uint32_t g, const Member&) { ++first_[g + 1]; });
    for (std::size_t g = 1; g < first_.size(); ++g) first_[g] += first_[g - 1];
    members_.resize(first_.back());
    std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
    each([&](std::uint32_t g, const Member& m) { members_[next[g]++] = m; });
    for (std::size_t g = 0; g + 1 < first_.size(); ++g)
      std::sort(members_.begin() + static_cast<std::ptrdiff_t>(first_[g]),
                members_.begin() + static_cast<std::ptrdiff_t>(first_[g + 1]), [](const Member& x, const Member& y) {
                  const Bid xb = x.bid, yb = y.bid;
                  return xb != yb ? xb < yb : x.index < y.index;
                });
  }
  std::span<const Member> of(std::uint32_t group) const {
    return std::span(members_).subspan(first_[group], first_[group + 1] - first_[group]);
  }
  template <typename Gone>
  void remove_if(Gone gone) {
    std::size_t kept = 0;
    for (std::size_t g = 0; g + 1 < first_.size(); ++g) {
      const std::size_t from = first_[g], to = first_[g + 1];
      first_[g] = kept;
      for (std::size_t i = from; i < to; ++i)
        if (!gone(members_[i].index)) members_[kept++] = members_[i];
    }
    first_.back() = kept;
    members_.resize(kept);
  }

 private:
  std::vector<Member> members_;
  std::vector<std::size_t> first_;
};

// The free member of `members` nearest `bid`, walking outwards from it
// while members come no farther than the nearest found.
void nearest_in(std::span<const Member> members, Bid bid, Nearest& n) {
  auto right = std::lower_bound(members.begin(), members.end(), bid,
                                [](const Member& m, Bid b) { return m.bid < b; });
  auto left = right;
  for (int k = 0; k < kBlockWindow; ++k) {
    const bool has_left = left != members.begin();
    const bool has_right = right != members.end();
    if (!has_left && !has_right) break;
    const std::uint64_t dl = has_left ? bid_distance(bid, std::prev(left)->bid) : ~std::uint64_t{0};
    const std::uint64_t dr = has_right ? bid_distance(bid, right->bid) : ~std::uint64_t{0};
    const std::uint64_t d = std::min(dl, dr);
    if (d > n.distance) break;
    if (dl <= dr) {
      --left;
      n.offer(d, left->index);
    } else {
      n.offer(d, right->index);
      ++right;
    }
  }
}

}  // namespace

std::vector<std::uint32_t> SubnodeRelinker::match() {
  std::vector<std::uint32_t> chosen(contexts_.size(), kNone);
  const std::size_t group_total = keys_.size() * 2;
  if (!trees_.empty() && !contexts_.empty()) {
    // The blocks that tell where a tree was written: its own block and
    // those of its entries that no other tree shares (data kept from an
    // earlier version of a message, such as unchanged attachments, lies
    // where that version was written).
    {
      std::vector<Bid> all = blocks_;
      std::sort(all.begin(), all.end());
      auto shared = [&](Bid b) {
        const auto at = std::lower_bound(all.begin(), all.end(), b);
        return at + 1 != all.end() && at[1] == b;
      };
      std::uint64_t kept = 0;
      for (std::size_t t = 0; t < trees_.size(); ++t) {
        const std::uint64_t from = block_begin_[t], to = block_begin_[t + 1];
        block_begin_[t] = kept;
        for (std::uint64_t i = from; i < to; ++i)
          if (!shared(blocks_[i])) blocks_[kept++] = blocks_[i];
      }
      block_begin_[trees_.size()] = kept;
      blocks_.resize(kept);
    }
    auto telling = [&](std::uint32_t t, auto&& visit) {
      for (std::uint64_t i = block_begin_[t]; i < block_begin_[t + 1]; ++i) visit(blocks_[i]);
      visit(trees_[t].bid);
    };
    std::vector<bool> group_held(group_total, false);  // some tree was of it
    for (const Tree& tree : trees_) group_held[tree.group] = true;
    Groups tree_groups(group_total, [&](auto&& visit) {
      for (std::uint32_t t = 0; t < trees_.size(); ++t)
        telling(t, [&](Bid b) { visit(trees_[t].group, Member{b, t}); });
    });
    // The groups a context looks in: those of its nids, with and without
    // attachments as its flags allow, when some tree was of them.
    auto groups_of = [&](std::uint32_t c, auto&& visit) {
      for (std::uint32_t attached : {0u, 1u}) {
        const Context& context = contexts_[c];
        if (context.attachments >= 0 && static_cast<std::uint32_t>(context.attachments) != attached) continue;
        const std::uint32_t g = context.key * 2 + attached;
        if (group_held[g]) visit(g);
      }
    };
    Groups context_groups(group_total, [&](auto&& visit) {
      for (std::uint32_t c = 0; c < contexts_.size(); ++c)
        groups_of(c, [&](std::uint32_t g) { visit(g, Member{contexts_[c].bid, c}); });
    });

    auto nearest_tree = [&](std::uint32_t c) {
      Nearest n;
      groups_of(c, [&](std::uint32_t g) { nearest_in(tree_groups.of(g), contexts_[c].bid, n); });
      return n.unique();
    };
    auto nearest_context = [&](std::uint32_t t) {
      Nearest n;
      telling(t, [&](Bid b) { nearest_in(context_groups.of(trees_[t].group), b, n); });
      return n.unique();
    };
    std::vector<bool> looks(contexts_.size(), false);
    for (std::uint32_t c = 0; c < contexts_.size(); ++c) groups_of(c, [&](std::uint32_t) { looks[c] = true; });
    std::vector<bool> tree_taken(trees_.size(), false);
    // Rounds of mutual nearest pairs: a context and a tree are joined when
    // each is the other's single nearest among those still free. Joined
    // pairs leave, so that their neighbours can meet in the next round.
    for (int round = 0; round < 64; ++round) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> joined;
      for (std::uint32_t c = 0; c < contexts_.size(); ++c) {
        if (chosen[c] != kNone || !looks[c]) continue;
        const auto t = nearest_tree(c);
        if (t && nearest_context(static_cast<std::uint32_t>(*t)) == c)
          joined.emplace_back(c, static_cast<std::uint32_t>(*t));
      }
      if (joined.empty()) break;
      for (const auto& [c, t] : joined) {
        chosen[c] = t;
        tree_taken[t] = true;
      }
      context_groups.remove_if([&](std::uint32_t c) { return chosen[c] != kNone; });
      tree_groups.remove_if([&](std::uint32_t t) { return tree_taken[t]; });
    }
  }
  keys_.clear();
  contexts_ = {};
  blocks_ = {};
  block_begin_ = {0};
  // The tree ids stay: tree_bid answers for the chosen ones.
  return chosen;
}

std::vector<std::optional<std::size_t>> relink_subnode_trees(std::span<const OrphanContext> contexts,
                                                             std::span<const OrphanSubnodeTree> trees) {
  SubnodeRelinker relinker;
  for (const OrphanContext& c : contexts) relinker.add_context(c.bid, c.value_nids, c.has_attachments);
  for (const OrphanSubnodeTree& t : trees) relinker.add_tree(t.bid, t.entries);
  std::vector<std::optional<std::size_t>> chosen;
  for (std::uint32_t t : relinker.match()) chosen.push_back(t == SubnodeRelinker::kNone ? std::nullopt : std::optional<std::size_t>(t));
  return chosen;
}

}  // namespace qx

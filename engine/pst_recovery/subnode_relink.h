// Giving a message property context found without its node back its
// subnode tree.
//
// A message keeps its long values (bodies, big binaries), its recipient
// table (0x692), its attachment table (0x671) and its attachment objects in
// subnodes, named by the subnode tree its node entry points at. When the
// node entry is lost, the property context and the subnode tree are both
// still in the file as blocks, but nothing ties them together. What does:
//   - the heap names, for each value kept in a subnode, the subnode's nid:
//     the tree must hold exactly those value nids (besides its tables and
//     attachments);
//   - a message flagged as having attachments has attachment objects, and
//     one flagged as having none has none;
//   - the blocks of one save are allocated together: the tree that belongs
//     to a context is the one nearest it by block id, and the context
//     nearest that tree is this one.
// When two trees (or two contexts) are equally near, none is attached: a
// message without its body is better than one with another message's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "engine/ndb/btree.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

// A subnode tree no node refers to (its top block: an SLBLOCK or an
// SIBLOCK), with its entries flattened.
struct OrphanSubnodeTree {
  Bid bid = 0;
  std::vector<SubnodeEntry> entries;
};

// A message property context found in a block no node refers to.
struct OrphanContext {
  Bid bid = 0;
  std::vector<Nid> value_nids;  // the subnodes its heap names, ascending, once each
  std::optional<bool> has_attachments;  // what its message flags say
};

// The value nids of a message property context (heap bytes, decoded): the
// HNIDs of its records that name subnodes rather than heap allocations.
// Empty when the bytes are no property context.
std::vector<Nid> context_value_nids(std::span<const std::uint8_t> decoded);
// The same over a heap of several blocks (the leaves of a data tree).
std::vector<Nid> context_value_nids(std::vector<std::vector<std::uint8_t>> blocks);

// The matching over compact records, for a whole archive's carved contexts
// and orphan trees at once: contexts and trees are added one by one (a
// tree's entries are not kept, only the blocks that tell where it was
// written and an id of what a match must agree on), then matched.
class SubnodeRelinker {
 public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // `value_nids` as a match must hold them (ascending, once each).
  void add_context(Bid bid, std::span<const Nid> value_nids, std::optional<bool> has_attachments);
  void add_tree(Bid bid, std::span<const SubnodeEntry> entries);
  // Room for as many (an upper bound is fine: room never written takes no
  // memory).
  void reserve_contexts(std::size_t n) { contexts_.reserve(n); }
  void reserve_trees(std::size_t n) {
    trees_.reserve(n);
    block_begin_.reserve(n + 1);
  }

  std::size_t context_count() const { return contexts_.size(); }
  std::size_t tree_count() const { return trees_.size(); }
  Bid tree_bid(std::uint32_t tree) const { return trees_[tree].bid; }

  // For each context in the order added, the tree it takes (its number in
  // the order added) or kNone. Each tree goes to at most one context. The
  // relinker is spent afterwards.
  std::vector<std::uint32_t> match();

 private:
  std::uint32_t key_of(std::span<const Nid> value_nids);

  struct Context {
    Bid bid = 0;
    std::uint32_t key = 0;
    std::int8_t attachments = -1;  // -1 unknown, else what the message flags say
  };
  struct Tree {
    Bid bid = 0;
    std::uint32_t group = 0;  // key * 2 + whether it holds attachments
  };
  std::map<std::vector<Nid>, std::uint32_t> keys_;
  std::vector<Context> contexts_;
  std::vector<Tree> trees_;
  // The blocks of each tree besides its own, ascending: trees_[i]'s from
  // block_begin_[i] to block_begin_[i + 1].
  std::vector<Bid> blocks_;
  std::vector<std::uint64_t> block_begin_{0};
};

// For each context, the position in `trees` of the tree it takes, or none.
// Each tree goes to at most one context.
std::vector<std::optional<std::size_t>> relink_subnode_trees(std::span<const OrphanContext> contexts,
                                                             std::span<const OrphanSubnodeTree> trees);

}  // namespace qx

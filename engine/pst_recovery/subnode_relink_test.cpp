// Carved message contexts and orphan subnode trees: which tree each context
// takes, and, end to end, that messages of one shape stored side by side
// get their own bodies back once every B-tree page is gone, never each
// other's.
#include "engine/pst_recovery/subnode_relink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/ndb/header.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/recovery_engine.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::MemorySink;
using testing::TempDir;

// The low five bits of a nid are its type. 0x801F and 0x803F both end in 0x1F, which is none of
// the table or attachment types, so they count as values and enter the key a tree is matched by;
// 0x671 and 0x8025 do not.
constexpr Nid kBody = 0x801F;   // a value kept in a subnode
constexpr Nid kHtml = 0x803F;
constexpr Nid kAttachmentTable = 0x671;
constexpr Nid kAttachment = 0x8025;

// A tree whose data blocks come just before its own block.
OrphanSubnodeTree tree(Bid bid, std::vector<Nid> nids) {
  // Data ids count down from the tree's own in steps of 4, in the order of the nids: tree(0x108,
  // {kNidRecipientTable, kBody}) puts the recipient table at 0x104 and the body at 0x100. The
  // distances in the cases below rest on this.
  OrphanSubnodeTree t{bid, {}};
  Bid data = bid;
  for (Nid nid : nids) t.entries.push_back(SubnodeEntry{nid, data -= 4, 0});
  return t;
}

TEST(RelinkSubnodeTrees, TakesTheNearestMatchingTreeAndNoneWhenAmbiguous) {
  using Choice = std::vector<std::optional<std::size_t>>;
  struct Case {
    const char* what;
    std::vector<OrphanContext> contexts;
    std::vector<OrphanSubnodeTree> trees;
    // One entry per context, in order: the position in trees of the tree it takes, or none.
    Choice expected;
  };
  // Distances run from a context to the closest block of a tree, not just to its top block. In the
  // halfway case the tree owns 0x108 and 0x10C, so 0x104 and 0x110 are each 4 away and the tree
  // has no single nearest context. In the case of the nearer context, 0x10C is 8 from the first
  // tree and 12 from the second, so it prefers the first, is refused because that tree is nearer
  // 0x100, and gets the second only in the next round.
  const std::vector<Case> cases = {
      {"two messages of one shape, each beside its own tree",
       {{0x100, {kBody}, false}, {0x200, {kBody}, false}},
       {tree(0x208, {kNidRecipientTable, kBody}), tree(0x108, {kNidRecipientTable, kBody})},
       {1, 0}},
      {"a context nearest its own tree's blocks, though nearer the block of the tree before it",
       {{0x8C, {kBody}, false}, {0xAC, {kBody}, false}},
       {OrphanSubnodeTree{0x9E, {{kNidRecipientTable, 0x84, 0x8A}, {kBody, 0x9A, 0}}},
        OrphanSubnodeTree{0xBE, {{kNidRecipientTable, 0xA4, 0xAA}, {kBody, 0xBA, 0}}}},
       {0, 1}},
      {"one tree halfway between two contexts of one shape: neither takes it",
       {{0x104, {kBody}, false}, {0x110, {kBody}, false}},
       {tree(0x10C, {kBody})},
       {std::nullopt, std::nullopt}},
      {"two trees equally near one context: it takes neither",
       {{0x100, {kBody}, std::nullopt}},
       {tree(0xF8, {kNidRecipientTable, kBody}), tree(0x110, {kNidRecipientTable, kBody})},
       {std::nullopt}},
      {"the nearer context wins the tree, the other takes the next one",
       {{0x100, {kBody}, false}, {0x10C, {kBody}, false}},
       {tree(0x104, {kNidRecipientTable, kBody}), tree(0x120, {kNidRecipientTable, kBody})},
       {0, 1}},
      {"a nearer tree holding other values is not taken",
       {{0x100, {kBody}, false}},
       {tree(0x104, {kNidRecipientTable, kHtml}), tree(0x140, {kNidRecipientTable, kBody})},
       {1}},
      {"a tree must hold every value the context names, and no other",
       {{0x100, {kBody, kHtml}, false}},
       {tree(0x104, {kNidRecipientTable, kBody}), tree(0x108, {kNidRecipientTable, kBody, kHtml, 0x805F})},
       {std::nullopt}},
      {"attachments flagged: only a tree with attachments; unflagged: only one without (an empty table is none)",
       {{0x100, {kBody}, true}, {0x104, {kBody}, false}},
       {tree(0x10C, {kNidRecipientTable, kBody, kAttachmentTable}),
        tree(0x140, {kNidRecipientTable, kBody, kAttachmentTable, kAttachment})},
       {1, 0}},
      {"blocks two trees share (kept from an earlier version) say nothing of where either was written",
       {{0x114, {}, true}, {0x320, {}, true}},
       {OrphanSubnodeTree{0x110, {{kNidRecipientTable, 0x100, 0}, {kAttachmentTable, 0x10C, 0}, {kAttachment, 0x108, 0}}},
        OrphanSubnodeTree{0x308, {{kNidRecipientTable, 0x300, 0}, {kAttachmentTable, 0x304, 0}, {kAttachment, 0x108, 0}}}},
       {0, 1}},
      {"no values in subnodes: the tables alone still come back",
       {{0x100, {}, std::nullopt}},
       {tree(0x104, {kNidRecipientTable})},
       {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relink_subnode_trees(c.contexts, c.trees), c.expected) << c.what;
  }
}

// The matching as first written, over ordered sets of every tree's entries:
// the compact records must choose exactly as it does.
std::vector<std::optional<std::size_t>> reference_relink(std::span<const OrphanContext> contexts,
                                                         std::span<const OrphanSubnodeTree> trees) {
  using Members = std::set<std::pair<Bid, std::size_t>>;
  auto distance = [](Bid a, Bid b) { return a > b ? a - b : b - a; };
  struct Nearest {
    std::optional<std::size_t> at;
    std::uint64_t distance = ~std::uint64_t{0};
    bool tie = false;
    // A tree offers several blocks, so the same position at an equal distance is no tie: blocks
    // 0xFC and 0x104 of one tree are both 4 from 0x100 and still give that tree. A strictly nearer
    // offer clears an earlier tie.
    void offer(std::uint64_t d, std::size_t position) {
      if (d < distance) {
        distance = d;
        at = position;
        tie = false;
      } else if (d == distance && at != position) {
        tie = true;
      }
    }
  };
  std::vector<std::optional<std::size_t>> chosen(contexts.size());
  std::map<Bid, std::size_t> sharing;
  std::vector<std::vector<Bid>> blocks(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    for (const SubnodeEntry& e : trees[i].entries)
      for (Bid b : {e.data_bid, e.subnode_bid})
        if (b != 0 && b != trees[i].bid) blocks[i].push_back(b);
    std::sort(blocks[i].begin(), blocks[i].end());
    // Duplicates must go before the counting below, so that sharing counts trees: a block named
    // twice within one tree would otherwise look shared and be dropped.
    blocks[i].erase(std::unique(blocks[i].begin(), blocks[i].end()), blocks[i].end());
    for (Bid b : blocks[i]) ++sharing[b];
  }
  for (std::size_t i = 0; i < trees.size(); ++i) {
    std::erase_if(blocks[i], [&](Bid b) { return sharing[b] > 1; });
    // The tree's own block is added after the shared ones are erased, so a tree keeps at least
    // this one block to be found by, even when all its entries are shared.
    blocks[i].push_back(trees[i].bid);
  }
  struct Group {
    Members blocks, contexts;
  };
  std::map<std::pair<std::vector<Nid>, bool>, Group> groups;
  // Plain pointers into the map are enough: std::map does not move its elements when later groups
  // are inserted.
  std::vector<Group*> group_of_tree(trees.size());
  for (std::size_t i = 0; i < trees.size(); ++i) {
    std::vector<Nid> key;
    bool attached = false;
    for (const SubnodeEntry& e : trees[i].entries) {
      const bool table = e.nid == kNidRecipientTable || nid_type(e.nid) == kNidTypeAttachmentTable;
      if (nid_type(e.nid) == kNidTypeAttachment) attached = true;
      else if (!table) key.push_back(e.nid);
    }
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    auto& g = groups[{key, attached}];
    for (Bid b : blocks[i]) g.blocks.insert({b, i});
    group_of_tree[i] = &g;
  }
  std::vector<std::vector<Group*>> groups_of_context(contexts.size());
  for (std::size_t i = 0; i < contexts.size(); ++i)
    for (bool attached : {false, true}) {
      if (contexts[i].has_attachments && *contexts[i].has_attachments != attached) continue;
      // The lookup compares whole vectors, so a context's nids must be ascending and unique like
      // the tree keys. Using find rather than the index operator creates no group for a shape that
      // no tree has. A context with unknown flags can land in two groups.
      auto it = groups.find({contexts[i].value_nids, attached});
      if (it == groups.end()) continue;
      it->second.contexts.insert({contexts[i].bid, i});
      groups_of_context[i].push_back(&it->second);
    }
  auto nearest_in = [&](const Members& members, Bid bid, Nearest& n) {
    // The first member at or above the id, so a member with the very same id lies on the right at
    // distance 0.
    auto right = members.lower_bound({bid, 0});
    auto left = right;
    // The limit counts steps to both sides together and has to equal kBlockWindow, or the two
    // matchings could stop at different members in a crowded group.
    for (int k = 0; k < 64; ++k) {
      const bool has_left = left != members.begin(), has_right = right != members.end();
      if (!has_left && !has_right) break;
      const std::uint64_t dl = has_left ? distance(bid, std::prev(left)->first) : ~std::uint64_t{0};
      const std::uint64_t dr = has_right ? distance(bid, right->first) : ~std::uint64_t{0};
      const std::uint64_t d = std::min(dl, dr);
      // Stops only when strictly farther, as an equally near member must still be offered to
      // reveal a tie. The nearest found so far carries over from earlier calls with the same n,
      // which cuts later walks short.
      if (d > n.distance) break;
      if (dl <= dr) n.offer(d, (--left)->second);
      else n.offer(d, (right++)->second);
    }
  };
  auto unique = [](const Nearest& n) { return n.tie ? std::nullopt : n.at; };
  for (int round = 0; round < 64; ++round) {
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      // This tests whether a tree was chosen, not its number, so tree 0 counts as taken too.
      if (chosen[c] || groups_of_context[c].empty()) continue;
      Nearest to_tree;
      // One Nearest serves all the context's groups, so a tree with attachments and one without at
      // the same distance are a tie when the flags are unknown.
      for (const Group* g : groups_of_context[c]) nearest_in(g->blocks, contexts[c].bid, to_tree);
      const auto t = unique(to_tree);
      if (!t) continue;
      Nearest to_context;
      for (Bid b : blocks[*t]) nearest_in(group_of_tree[*t]->contexts, b, to_context);
      // An empty result equals no c, so a tie on the tree's side refuses the pair. As a tree
      // accepts one context only, no tree appears twice in joined.
      if (unique(to_context) == c) joined.emplace_back(c, *t);
    }
    if (joined.empty()) break;
    // Pairs are removed only after the whole round is judged, so the order of contexts does not
    // affect the choice. A context leaves each group it stands in; left behind in one, it would go
    // on blocking the trees there.
    for (const auto& [c, t] : joined) {
      chosen[c] = t;
      for (Group* g : groups_of_context[c]) g->contexts.erase({contexts[c].bid, c});
      for (Bid b : blocks[t]) group_of_tree[t]->blocks.erase({b, t});
    }
  }
  return chosen;
}

// Crowded archives in miniature: few shapes, ids close together so that
// ties, shared blocks, trees nearer other contexts and several rounds all
// happen, contexts with and without known flags.
TEST(RelinkSubnodeTrees, CompactRecordsChooseAsTheOrderedSetsDid) {
  // The fixed seed makes a failing run repeatable by its number.
  std::mt19937_64 random(13);
  const std::vector<std::vector<Nid>> shapes = {{}, {kBody}, {kBody, kHtml}, {kHtml}};
  std::size_t joined = 0;
  for (int run = 0; run < 300; ++run) {
    const std::size_t n = 1 + random() % 120;
    const Bid span = 8 + random() % (n * 64);
    // Ids are nonzero multiples of 4, so none is mistaken for an absent block. A small span forces
    // many contexts and blocks onto equal or neighbouring ids.
    auto bid = [&] { return 4 + (random() % span) * 4; };
    std::vector<OrphanContext> contexts;
    std::vector<OrphanSubnodeTree> trees;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& shape = shapes[random() % shapes.size()];
      const int flags = static_cast<int>(random() % 3);
      contexts.push_back(OrphanContext{bid(), shape, flags == 2 ? std::nullopt : std::optional<bool>(flags == 1)});
    }
    std::vector<Bid> kept;  // data blocks some trees share
    // The bound is drawn anew on each pass, giving between n and n + 7 trees, so some may be left
    // over.
    for (std::size_t i = 0; i < n + random() % 8; ++i) {
      // Setting bit 1 keeps tree ids apart from the ids of contexts and data blocks: 0x10 becomes
      // 0x12.
      OrphanSubnodeTree t{bid() | 2, {}};
      if (random() % 2) t.entries.push_back({kNidRecipientTable, bid(), random() % 4 ? 0 : bid()});
      for (Nid nid : shapes[random() % shapes.size()]) t.entries.push_back({nid, bid(), 0});
      if (random() % 3 == 0) t.entries.push_back({kAttachmentTable, bid(), 0});
      if (random() % 4 == 0) {
        // About half the time an attachment reuses the pool as it is, so several trees come to
        // name the same block.
        if (kept.empty() || random() % 2) kept.push_back(bid());
        // Half of these entries name the tree's own block as their subnode block, which both
        // matchings must leave out of the entry blocks.
        t.entries.push_back({kAttachment, kept[random() % kept.size()], random() % 2 ? 0 : t.bid});
      }
      trees.push_back(std::move(t));
    }
    const auto expected = reference_relink(contexts, trees);
    ASSERT_EQ(relink_subnode_trees(contexts, trees), expected) << "run " << run;
    joined += std::count_if(expected.begin(), expected.end(), [](const auto& t) { return t.has_value(); });
  }
  // The cases matched something (not only ties and misses).
  EXPECT_GT(joined, 1000u);
}

// Pages on the page grid whose trailer names a B-tree page.
void zero_btree_pages(std::vector<std::uint8_t>& bytes) {
  const HeaderFacts header = read_header_facts(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 4096)));
  ASSERT_TRUE(header.usable());
  const NdbLayout layout = header.layout;
  const std::size_t page = layout.page_size();
  for (std::uint64_t at = 0x4400; at + page <= bytes.size(); at += page) {
    // Both type bytes must agree: 0x80 0x80 is cleared while 0x80 0x81 is left, which makes it
    // less likely that message data lying on the grid is wiped.
    const std::uint8_t type = bytes[at + layout.page_trailer_offset()];
    if ((type == 0x80 || type == 0x81) && bytes[at + layout.page_trailer_offset() + 1] == type)
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), page, 0);
  }
}

TEST(RelinkSubnodeTrees, MessagesOfOneShapeKeepTheirOwnBodiesWithoutTheBtrees) {
  TempDir dir("relink");
  const fs::path written = dir.path() / "written.pst";
  {
    auto session = PstStreamSession::create(written);
    ASSERT_TRUE(session);
    RecoveryPstWriter writer(std::move(*session), written, 0);
    ASSERT_TRUE(writer.begin_folder("Inbox", 0, 0, false));
    for (int i = 0; i < 6; ++i) {
      RecoveredItem item;
      item.message_class = "IPM.Note";
      item.subject = "message " + std::to_string(i);
      // Long enough to be kept in a subnode; the same length for all, so
      // only the links tell them apart.
      item.plain_body = std::string(6000, static_cast<char>('a' + i));
      item.to = {"someone" + std::to_string(i) + "@example.com"};
      ASSERT_TRUE(writer.write_item(std::move(item)));
    }
    ASSERT_TRUE(writer.end_folder());
    ASSERT_TRUE(writer.finish());
  }
  auto bytes = testing::read_bytes(written);
  zero_btree_pages(bytes);
  const fs::path damaged = dir.path() / "damaged.pst";
  testing::write_bytes(damaged, bytes);
  MemorySink sink;
  auto result = run_recovery(damaged.string(), true, dir.path().string(), sink, {}, {});
  ASSERT_TRUE(result) << result.error();
  int with_body = 0;
  for (const auto& written_item : sink.items) {
    const RecoveredItem& item = written_item.item;
    if (!item.subject.starts_with("message ")) continue;
    // The subject's last digit gives the expected letter, 'd' for "message 3"; this holds while
    // there are at most ten messages.
    const char own = static_cast<char>('a' + (item.subject.back() - '0'));
    // A lost body is left to the count at the end, so that the comparison below reports only wrong
    // ones.
    if (item.plain_body.empty()) continue;
    ++with_body;
    EXPECT_EQ(item.plain_body, std::string(6000, own)) << item.subject << " has another message's body";
  }
  EXPECT_EQ(with_body, 6);
}

}  // namespace
}  // namespace qx

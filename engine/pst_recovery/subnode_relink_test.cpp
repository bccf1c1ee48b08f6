// Carved message contexts and orphan subnode trees: which tree each context
// takes, and, end to end, that messages of one shape stored side by side
// get their own bodies back once every B-tree page is gone, never each
// other's.
#include "engine/pst_recovery/subnode_relink.h"

#include <gtest/gtest.h>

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

constexpr Nid kBody = 0x801F;   // a value kept in a subnode
constexpr Nid kHtml = 0x803F;
constexpr Nid kAttachmentTable = 0x671;
constexpr Nid kAttachment = 0x8025;

// A tree whose data blocks come just before its own block.
OrphanSubnodeTree tree(Bid bid, std::vector<Nid> nids) {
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
    Choice expected;
  };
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

// Pages on the page grid whose trailer names a B-tree page.
void zero_btree_pages(std::vector<std::uint8_t>& bytes) {
  const HeaderFacts header = read_header_facts(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 4096)));
  ASSERT_TRUE(header.usable());
  const NdbLayout layout = header.layout;
  const std::size_t page = layout.page_size();
  for (std::uint64_t at = 0x4400; at + page <= bytes.size(); at += page) {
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
    const char own = static_cast<char>('a' + (item.subject.back() - '0'));
    if (item.plain_body.empty()) continue;
    ++with_body;
    EXPECT_EQ(item.plain_body, std::string(6000, own)) << item.subject << " has another message's body";
  }
  EXPECT_EQ(with_body, 6);
}

}  // namespace
}  // namespace qx

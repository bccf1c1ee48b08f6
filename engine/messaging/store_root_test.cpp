/*
 * Tests the choice of a store's root from the smallest piece to whole files. The first two tests
 * feed entry ids, property bags and candidate lists straight to the helpers, without a file. The
 * last writes archives with two folder trees, varies only the store's entry id, and opens each
 * through both store readers, which must agree on the root. It first needs the public tree's node
 * id, which public_subtree_nid gets from a probe archive.
 */
#include "engine/messaging/store_root.h"

#include <gtest/gtest.h>

#include "engine/messaging/loaded_store.h"
#include "engine/messaging/reader_test_fixture.h"

namespace qx {
namespace {

using namespace testing_fixture;

// The 0xEE filler makes a read at a wrong offset show up as 0xEEEEEEEE. The id goes in
// little-endian, 0x8022 as 22 80 00 00 at offsets 20 to 23, so size must be at least 24.
Binary pst_entry_id(Nid nid, std::size_t size = 24) {
  Binary out(size, 0xEE);
  for (int i = 0; i < 4; ++i) out[20 + i] = static_cast<std::uint8_t>(nid >> (8 * i));
  return out;
}

TEST(StoreRoot, EntryIdFormsNameTheirFolder) {
  struct Case {
    const char* name;
    Binary entry_id;
    std::vector<Nid> node_ids;
    bool long_term = false;
  };
  // At 32 bytes all three reads differ: 0x8022 at offset 20, filler at 24 and 0x8062 in the last
  // four bytes at 28.
  Binary wide = pst_entry_id(0x8022, 32);
  for (int i = 0; i < 4; ++i) wide[28 + i] = static_cast<std::uint8_t>(0x8062 >> (8 * i));
  const Case cases[] = {
      {"PST entry id", pst_entry_id(0x8022), {0x8022, 0x8022}},
      {"longer PST entry id", wide, {0x8022, 0xEEEEEEEE, 0x8062}},
      {"bare node id", Binary{0x22, 0x80, 0, 0}, {0x8022}},
      {"too short", Binary{0x22, 0x80}, {}},
      {"empty", Binary{}, {}},
      // Its bytes at 20, 24 and at the end are parts of ids, not node ids.
      {"Exchange folder entry id", exchange_folder_entry_id(two_root_long_term_id(2), 0x8062), {}, true},
  };
  for (const Case& c : cases) {
    // Order and repeats count here: the 24-byte form must give 0x8022 twice, once from offset 20
    // and once from its tail.
    EXPECT_EQ(ipm_subtree_node_ids(c.entry_id), c.node_ids) << c.name;
    EXPECT_EQ(ipm_subtree_long_term_id(c.entry_id).has_value(), c.long_term) << c.name;
  }
  const Binary id = two_root_long_term_id(2);
  const auto decoded = ipm_subtree_long_term_id(exchange_folder_entry_id(id));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), id.begin(), id.end()));

  // A folder's own long-term id: its source key, else its entry id's.
  PropertyBag by_key, by_entry_id, neither;
  by_key[0x65E00102] = PropEntry{PropValue(id), 0x65E00102};
  by_entry_id[0x0FFF0102] = PropEntry{PropValue(exchange_folder_entry_id(id)), 0x0FFF0102};
  // This bag does have an entry id, but one of 24 bytes, which carries no long-term id.
  neither[0x0FFF0102] = PropEntry{PropValue(pst_entry_id(0x8022)), 0x0FFF0102};
  EXPECT_EQ(folder_long_term_id(by_key), decoded);
  EXPECT_EQ(folder_long_term_id(by_entry_id), decoded);
  EXPECT_FALSE(folder_long_term_id(neither));
}

TEST(StoreRoot, TheMailboxTreeIsChosenOverThePublicOne) {
  struct Case {
    const char* name;
    std::vector<RootCandidate> candidates;
    std::optional<Nid> root;
  };
  // The expected roots follow from the ranks. In "public even when it holds items" they are 3 and
  // 2, so 0x8082 wins; in "the first that holds items" they are 2, 1 and 1, and the tie goes to
  // the earlier 0x8082, not 0x80A2.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {{0x8022, "", false}}, 0x8022},
      {"public first, both empty", {{0x8062, "Root - Public", false}, {0x8082, "Root - Mailbox", false}}, 0x8082},
      {"mailbox over items elsewhere", {{0x8062, "", true}, {0x8082, "root - mailbox", false}}, 0x8082},
      {"public even when it holds items", {{0x8062, "Root - Public", true}, {0x8082, "", false}}, 0x8082},
      {"the first that holds items", {{0x8062, "", false}, {0x8082, "", true}, {0x80A2, "", true}}, 0x8082},
      {"nothing better than public", {{0x8062, "Root - Public", false}}, 0x8062},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_root_candidate(c.candidates), c.root) << c.name;
}

// The public IPM_SUBTREE's node id, read from a copy written with an empty
// entry id.
Nid public_subtree_nid(const std::filesystem::path& dir) {
  // With an empty entry id the store opens by folder name, on the mailbox's subtree. The other
  // folder called IPM_SUBTREE must then be the public one, hence the skip of the root's own node
  // below.
  write_two_root_archive(dir / "probe.pst", Binary{});
  auto store = open_indexed_store_blocking(dir / "probe.pst", 0);
  EXPECT_TRUE(store);
  auto source = open_pst_source(store->input);
  PstReader reader = store->make_reader(*source);
  for (const NbtEntry e : store->index.nbt) {
    if (nid_type(e.nid) != kNidTypeNormalFolder || e.nid == store->root.nid) continue;
    auto bag = reader.read_node_props(e.nid);
    if (bag && props_get_text(*bag, 0x3001001F, "") == "IPM_SUBTREE") return e.nid;
  }
  // The ASSERT macros return without a value, so they cannot be used in a function that returns a
  // Nid; this records the failure and lets the caller go on.
  ADD_FAILURE() << "no public IPM_SUBTREE";
  return 0;
}

// Every form of the store's entry id, and none, opens on the IPM_SUBTREE
// it names, else on the mailbox's, in both store readers.
TEST(StoreRoot, TwoRootArchivesOpenOnTheMailbox) {
  TempDir dir;
  const Nid public_nid = public_subtree_nid(dir.path);
  struct Case {
    const char* name;
    Binary entry_id;
    bool names_public = false;
  };
  // Long-term id 2 belongs to the mailbox subtree, 1 to the public one and 9 to no folder. The
  // case with 9 must fall back to names; were its last four bytes read as a node id, the store
  // would open on the public tree.
  const Case cases[] = {
      {"no entry id", Binary{}},
      {"Exchange entry id of the mailbox subtree", exchange_folder_entry_id(two_root_long_term_id(2))},
      {"Exchange entry id naming no folder, its tail the public subtree's node id",
       exchange_folder_entry_id(two_root_long_term_id(9), public_nid)},
      {"Exchange entry id of the public subtree", exchange_folder_entry_id(two_root_long_term_id(1)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file; the stores opened on it are locals of the loop body and
    // are gone by the next round.
    const auto pst = dir.path / "two_roots.pst";
    write_two_root_archive(pst, c.entry_id);
    auto store = open_indexed_store_blocking(pst, 0);
    ASSERT_TRUE(store) << store.error().render();
    EXPECT_EQ(store->root.display_name, "IPM_SUBTREE");
    // Compares two truth values, so the root must be the public subtree in the one case that names
    // it and must not be in the others.
    EXPECT_EQ(store->root.nid == public_nid, c.names_public);
    auto loaded = open_pst_as_mail_store(pst);
    ASSERT_TRUE(loaded) << loaded.error().render();
    EXPECT_EQ(loaded->root.nid, store->root.nid);
    // The checks below describe the mailbox's tree and do not apply to the public one.
    if (c.names_public) continue;

    const IndexedFolder* inbox = find_folder_by_name(store->root, "Inbox");
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->message_nids.size(), 3u);
    // That folder lies outside the chosen subtree, so it must not be reachable from the root.
    EXPECT_EQ(find_folder_by_name(store->root, "Root - Public"), nullptr);
    // Stops the test on a wrong count, since the next lines index the first subfolder.
    ASSERT_EQ(loaded->root.subfolders.size(), 1u);
    EXPECT_EQ(loaded->root.subfolders[0].name, "Inbox");
    EXPECT_EQ(loaded->root.subfolders[0].messages.size(), 3u);
  }
}

}  // namespace
}  // namespace qx

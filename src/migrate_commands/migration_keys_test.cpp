// Folder selection, the run total, and the item keys of migrations.
#include "src/migrate_commands/migration_keys.h"

#include <gtest/gtest.h>

#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/migrate_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

IndexedFolder folder(std::string name, std::size_t items, std::vector<IndexedFolder> children = {}) {
  IndexedFolder f;
  f.display_name = name;
  f.entry_id = "id-" + name;
  for (std::size_t i = 0; i < items; ++i) f.message_nids.push_back(static_cast<Nid>(0x200024 + 32 * i));
  f.subfolders = std::move(children);
  return f;
}

ExportFilters options(const std::string& query) { return ExportFilters::from_query(query); }

std::shared_ptr<IndexedStore> store_of(IndexedFolder root) {
  auto store = std::make_shared<IndexedStore>();
  store->root = std::move(root);
  return store;
}

TEST(FolderSelection, TotalsFollowSelectionAndTrash) {
  // Root / Inbox(10) / Sub(5); Archive(3); Trash(4) / Kept(2); " Trash"(1);
  // "Deleted Items (2)"(6).
  const IndexedFolder root = folder(
      "Top", 0,
      {folder("Inbox", 10, {folder("Sub", 5)}), folder("Archive", 3), folder("Trash", 4, {folder("Kept", 2)}),
       folder(" Trash", 1), folder("Deleted Items (2)", 6)});
  const std::vector<std::shared_ptr<IndexedStore>> archives{store_of(root)};
  struct Case {
    std::string query;
    std::uint64_t total;
  };
  const std::vector<Case> cases = {
      {"{}", 31},
      {R"({"specificFolders": []})", 31},
      {R"({"specificFolders": ["inbox"]})", 15},
      {R"({"specificFolders": ["INBOX/Sub"]})", 0},  // paths are not matched
      {R"({"specificFolders": ["ID-ARCHIVE"]})", 3},  // entry ids, any case
      {R"({"skipTrash": true})", 25},               // Trash and Kept left out; the other two are not trash names
      {R"({"specificFolders": ["Kept"], "skipTrash": true})", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(count_items_to_migrate(archives, options(c.query)), c.total) << c.query;
}

TEST(FolderSelection, SpecialFoldersAreCountedOnce) {
  // The walk reaches Inbox; "Sent Items" deep below an unselected folder is
  // added by the special-folder pass even though its parent is not selected.
  const IndexedFolder root =
      folder("Top", 0, {folder("Inbox", 2), folder("Other", 1, {folder("Sent Items", 4)})});
  const std::vector<std::shared_ptr<IndexedStore>> archives{store_of(root)};
  EXPECT_EQ(count_items_to_migrate(archives, options("{}")), 7u);
  EXPECT_EQ(count_items_to_migrate(archives, options(R"({"specificFolders": ["Inbox"]})")), 2u);
}

TEST(FolderSelection, TreeHasSelectedLooksBelowEmptyFolders) {
  const IndexedFolder empty_parent = folder("Parent", 0, {folder("Child", 3)});
  EXPECT_TRUE(folder_tree_has_selected(empty_parent, options("{}"), false));
  EXPECT_TRUE(folder_tree_has_selected(empty_parent, options(R"({"specificFolders": ["parent"]})"), false));
  EXPECT_FALSE(folder_tree_has_selected(empty_parent, options(R"({"specificFolders": ["x"]})"), false));
  const IndexedFolder trash_only = folder("Parent", 0, {folder("Deleted Items", 3)});
  EXPECT_FALSE(folder_tree_has_selected(trash_only, options(R"({"skipTrash": true})"), false));
}

TEST(MigrationKeys, DuplicateKeyFallsBackToSubjectAndSubmitTime) {
  OutlookMessage with_id = OutlookMessage::new_simple("a@x", "b@x", "Hello", "body");
  with_id.set_prop(tags::kInternetMessageId, std::string("<id@x>"));
  EXPECT_EQ(duplicate_key(with_id), sha1_key64("msg:<id@x>"));
  OutlookMessage bare = OutlookMessage::new_simple("a@x", "b@x", "\x01 Hello", "body");
  bare.set_submit_time(std::nullopt);
  EXPECT_EQ(duplicate_key(bare), sha1_key64("msg:Hello_0"));
  bare.set_submit_time(DateTime{2, 500});
  EXPECT_EQ(duplicate_key(bare), sha1_key64("msg:Hello_2000000500"));
  EXPECT_EQ(checkpoint_key("pst:/a.pst:1:2", 33), sha1_key64("nid:pst:/a.pst:1:2:33"));
}

class SourceIdentity : public testing::ScratchTest {};

TEST_F(SourceIdentity, TellsCopiesAtOtherPathsApart) {
  const fs::path a = dir_ / "A.pst";
  testing::write_fixture_pst(a, {{"Inbox", 3}});
  const fs::path b = dir_ / "b.pst";
  fs::copy_file(a, b);
  const auto store_a = testing::open_fixture(a);
  const auto store_b = testing::open_fixture(b);
  const std::string id_a = source_identity(*store_a);
  EXPECT_EQ(id_a, "pst:" + ascii_lowercase(fs::canonical(a).string()) + ":" + std::to_string(fs::file_size(a)) + ":3");
  EXPECT_NE(id_a, source_identity(*store_b));
  EXPECT_NE(checkpoint_key(id_a, 100), checkpoint_key(source_identity(*store_b), 100));

  IndexedStore memory;
  for (std::uint8_t i = 0; i < 16; ++i) memory.store_key.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(source_identity(memory), "guid:00112233-4455-6677-8899-aabbccddeeff");
}

TEST_F(SourceIdentity, PrepareSkipsFilteredDoneAndDuplicateItems) {
  CheckpointLog log = CheckpointLog::open(dir_ / "log", true);
  std::unordered_set<std::uint64_t> duplicates;
  OutlookMessage m = testing::mail("One", 1'700'000'000, "<one@x>");
  const ExportFilters plain = item_filter_options(options(R"({"excludeDuplicates": true})"));
  EXPECT_FALSE(plain.exclude_duplicates);

  auto first = prepare_message_keys(m, plain, true, "id", 1, log, duplicates, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->checkpoint, checkpoint_key("id", 1));
  EXPECT_EQ(first->duplicate, duplicate_key(m));
  // The same message in another folder is a duplicate in this run...
  EXPECT_FALSE(prepare_message_keys(m, plain, true, "id", 2, log, duplicates, true));
  // ...and not without excludeDuplicates.
  EXPECT_TRUE(prepare_message_keys(m, plain, false, "id", 2, log, duplicates, true));
  // A key in the log skips the item.
  const std::uint64_t done[] = {checkpoint_key("id", 3)};
  log.append_keys(done);
  EXPECT_FALSE(prepare_message_keys(testing::mail("Two", 1), plain, false, "id", 3, log, duplicates, true));
  // Outside the date range.
  const ExportFilters dated = item_filter_options(options(R"({"startDate": "2030-01-01"})"));
  EXPECT_FALSE(prepare_message_keys(testing::mail("Old", 1'700'000'000), dated, false, "id", 4, log, duplicates, true));
  log.finish(true);
}

TEST(MigrationKeys, SourcePathsAndAttachmentFlag) {
  EXPECT_EQ(source_archive_paths(" ", options(R"({"pstPaths": []})")), std::vector<std::string>{});
  EXPECT_EQ(source_archive_paths("a.pst", options(R"({"pstPaths": []})")), std::vector<std::string>{"a.pst"});
  EXPECT_EQ(source_archive_paths("a.pst", options(R"({"pstPaths": ["x", "y"]})")),
            (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(attachments_wanted(options("{}")));
  EXPECT_FALSE(attachments_wanted(options(R"({"excludeAttachments": true})")));
  EXPECT_TRUE(attachments_wanted(options(R"({"excludeAttachments": true, "exportOnlyAttachments": true})")));
}

}  // namespace
}  // namespace qx

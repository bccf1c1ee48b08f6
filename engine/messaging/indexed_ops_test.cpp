/*
 * Writes a small archive, opens it as an indexed store and checks folder lookup, special folders,
 * read flags, item keys and the memory estimate against it. The tests address folders and messages
 * by position, so they depend on the order in which the fixture adds them.
 */
#include "engine/messaging/indexed_ops.h"

#include <gtest/gtest.h>

#include "engine/common/entry_id.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {
namespace {

using namespace testing_fixture;

// Builds a fresh archive and store for each test. Below the root sit Projects (0) with a nested
// Inbox, INBOX (1) with two messages, and Contacts (2) with one. The two inboxes differ in case
// and depth, which lets the tests tell a depth-first search from one that prefers the root's own
// subfolders.
class IndexedOps : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto pst = dir_.path / "ops.pst";
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->add_folder("Projects", "IPF.Note"));
    ASSERT_TRUE(session->add_folder("Inbox", "IPF.Note"));  // a deeper Inbox, met first depth first
    ASSERT_TRUE(session->close_folder());
    // The second close leaves Projects, so that INBOX becomes a child of the root and not of
    // Projects.
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(session->add_folder("INBOX", "IPF.Note"));
    OutlookMessage read_with_files = stored_message("read, two files");
    read_with_files.set_prop(tags::kMessageFlags, std::int32_t{0x01});
    read_with_files.attachments.push_back(MailAttachment::create("a.txt", Binary{'a'}));
    read_with_files.attachments.push_back(MailAttachment::create("b.txt", Binary{'b'}));
    ASSERT_TRUE(session->add_message(read_with_files));
    ASSERT_TRUE(session->add_message(stored_message("no flags")));
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(session->add_folder("Contacts", "IPF.Contact"));
    ASSERT_TRUE(session->add_message(stored_message("a contact stored as a note")));
    ASSERT_TRUE(session->close_folder());
    ASSERT_TRUE(session->finalize());
    // A threshold of 0 keeps the archive on disk, so later loads read the file again. `dir_` is
    // declared before `store_` and is thus destroyed after it.
    auto store = open_indexed_store_blocking(pst, 0);
    ASSERT_TRUE(store) << store.error().render();
    store_ = std::move(*store);
  }
  const IndexedFolder& top_inbox() const { return store_.root.subfolders.at(1); }
  TempDir dir_;
  IndexedStore store_;
};

TEST_F(IndexedOps, FindFolderByKeyNameAndPath) {
  const IndexedFolder& projects = store_.root.subfolders.at(0);
  const IndexedFolder& deep_inbox = projects.subfolders.at(0);
  // Folder keys compare without regard to ASCII case, so even a lowercased base64 id has to match.
  std::string lower = top_inbox().entry_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(store_.find_folder(lower), &top_inbox());
  EXPECT_EQ(store_.find_folder(" " + projects.entry_id + " "), &projects);
  // The other store key makes the text differ from the folder's entry id, which leaves the nid
  // comparison to find it.
  EXPECT_EQ(store_.find_folder(entry_id_base64(top_inbox().nid, Guid{{1}})), &top_inbox());  // names its nid
  EXPECT_EQ(store_.find_folder("contacts"), &store_.root.subfolders.at(2));
  // Only the last part of a path counts: the first "Inbox" depth first.
  EXPECT_EQ(store_.find_folder("Nowhere\\Inbox"), &deep_inbox);
  EXPECT_EQ(store_.find_folder("/Projects/Inbox/"), &deep_inbox);
  EXPECT_EQ(store_.find_folder(""), nullptr);
  EXPECT_EQ(store_.find_folder("Missing"), nullptr);
  EXPECT_EQ(store_.find_folder(store_.root.entry_id), &store_.root);
}

TEST_F(IndexedOps, SpecialFoldersPreferTheRootsOwnSubfolders) {
  EXPECT_EQ(find_special_folder(store_, 1), &top_inbox());  // "INBOX" in capitals, before the deeper one
  EXPECT_EQ(find_special_folder(store_, 8), &store_.root.subfolders.at(2));
  // No folder is called Calendar, so both the direct check and the search of the whole tree come
  // up empty.
  EXPECT_EQ(find_special_folder(store_, 7), nullptr);
  // 12 is one past the last kind, Journal (11), and falls back to the first name.
  EXPECT_EQ(special_folder_name(12), "Top of Information Store");
  EXPECT_EQ(special_folder_name(0), "Top of Information Store");
  // The plain name search meets the Inbox inside Projects first, unlike the special folder lookup
  // above.
  EXPECT_EQ(find_folder_by_name(store_.root, "inbox"), &store_.root.subfolders.at(0).subfolders.at(0));
  const auto all = store_.all_folders();
  // The root, Projects, its Inbox, INBOX and Contacts.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], &store_.root);
  EXPECT_EQ(all[2]->display_name, "Inbox");  // Projects, then its Inbox, then INBOX
  EXPECT_EQ(store_.root.descendants(false).size(), 3u);
}

TEST_F(IndexedOps, ReadFlagsFoldIntoLoadedMessages) {
  const Nid with_files = top_inbox().message_nids.at(0);
  const Nid plain = top_inbox().message_nids.at(1);
  // Both lambdas load the message anew on each call, so they see the override in force at that
  // moment.
  auto flags = [&](Nid nid) { return store_.load_message(nid, "IPF.Note", true)->message_flags(); };
  auto stored = [&](Nid nid) {
    auto m = store_.load_message(nid, "IPF.Note", true);
    auto it = m->properties.find(tags::kMessageFlags);
    return it == m->properties.end() ? -1 : it->second.value.as_i32_or(-1);
  };
  EXPECT_EQ(store_.read_flag(with_files), kReadFlagNone);
  EXPECT_EQ(stored(with_files) & 0x11, 0x11);  // as the file has it (this writer sets 0x10)
  store_.set_read_flag(with_files, 1);
  // The second call replaces the first override; the message must end up unread.
  store_.set_read_flag(with_files, 0);
  EXPECT_EQ(store_.read_flag(with_files), kReadFlagUnread);
  // The file's 0x11 loses bit 0x01 to the override, while 0x10 stays because the message has
  // attachments.
  EXPECT_EQ(stored(with_files) & 0x11, 0x10);
  store_.set_read_flag(plain, 1);
  // With no attachments and no flags set by the test, the override alone supplies bit 0x01.
  EXPECT_EQ(stored(plain) & 0x11, 0x01);
  EXPECT_EQ(flags(with_files) & 0x11, 0x10);
}

TEST_F(IndexedOps, ItemKeysAndMessagesByKey) {
  const Nid nid = top_inbox().message_nids.at(0);
  const std::string key = entry_id_base64(nid, store_.store_key);
  EXPECT_EQ(store_.resolve_item_key(key), nid);
  // This key is well formed, but its nid is neither in the NBT nor listed by a folder.
  EXPECT_FALSE(store_.resolve_item_key(entry_id_base64(0x7FFFFFE4, store_.store_key)).has_value());
  EXPECT_FALSE(store_.resolve_item_key("   ").has_value());
  EXPECT_FALSE(store_.read_message_by_key("not a key").has_value());

  const Nid contact = store_.root.subfolders.at(2).message_nids.at(0);
  auto message = store_.read_message_by_key(entry_id_base64(contact, store_.store_key));
  // Checks both layers: the key was resolved, and the load succeeded.
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->message_class(), "IPM.Contact");  // its folder's class was passed
}

TEST_F(IndexedOps, MemoryEstimateCountsTheStoreAndItsKeys) {
  const std::uint64_t before = store_.estimated_memory_bytes();
  // The sum has to exceed its fixed base plus the tree, since the class list always holds at least
  // one entry.
  EXPECT_GT(before, 536u + store_.root.estimated_bytes());
  // Added directly to the map without its lock, which is fine with a single thread. The estimate
  // must rise by exactly the flat cost of one entry.
  store_.guarded->message_keys.emplace("some key", 0x24);
  EXPECT_EQ(store_.estimated_memory_bytes(), before + 72);
}

}  // namespace
}  // namespace qx

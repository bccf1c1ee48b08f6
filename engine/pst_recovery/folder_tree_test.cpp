// The folder tree recovery rebuilds: of an offline-folder file's two
// trees, the mailbox's is the top of the user's folders; and every message
// comes out in its own folder, the folders in the tree's order.
#include "engine/pst_recovery/recovery_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "engine/mail_api/outlook_message.h"
#include "engine/messaging/reader_test_fixture.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::MemorySink;
using testing::TempDir;

// Two archives, one with no entry id and one naming the mailbox subtree, are each recovered in
// both modes. All must give the same three items in /Inbox.
TEST(RecoveredFolderTree, TwoRootArchivesRecoverTheMailboxTree) {
  TempDir dir("tworoots");
  struct Case {
    const char* name;
    Binary entry_id;
  };
  const Case cases[] = {
      {"no entry id", Binary{}},
      {"Exchange entry id of the mailbox subtree",
       testing_fixture::exchange_folder_entry_id(testing_fixture::two_root_long_term_id(2))},
  };
  for (const Case& c : cases) {
    const fs::path pst = dir.path() / "two_roots.pst";
    testing_fixture::write_two_root_archive(pst, c.entry_id);
    for (const bool deep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deep ? ", deep" : ", fast"));
      MemorySink sink;
      auto result = run_recovery(pst.string(), deep, dir.path().string(), sink, {}, {});
      ASSERT_TRUE(result) << result.error();
      // Holds one entry for each item, not for each folder, so a message recovered twice would
      // raise the count.
      std::multiset<std::string> folders;
      for (const auto& item : sink.items) folders.insert(item.folder);
      EXPECT_EQ(folders.count("/Inbox"), 3u) << "items in " << ::testing::PrintToString(folders);
      // Together with the count above this rules out items in any other folder: three in /Inbox
      // and three in all.
      EXPECT_EQ(folders.size(), 3u);
    }
  }
}

// Many small folders, nested, some empty, in a file written with its
// messages encoded on the writer's pool: each message is recovered in its
// folder, the folders in the tree's order.
TEST(RecoveredFolderTree, ManySmallNestedFoldersKeepEveryMessageInItsFolder) {
  TempDir dir("smallfolders");
  const fs::path pst = dir.path() / "many_folders.pst";
  // Sorted by path, which is not the order of the walk: "/F10" comes before "/F2" here. That is
  // why the paths are also kept in a vector.
  std::map<std::string, std::multiset<std::string>> written;  // path, subjects
  std::vector<std::string> paths;  // in the order the tree is walked
  {
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session) << session.error().render();
    std::uint32_t seed = 5;
    // A fixed seed gives the same tree on every run. The product wraps at 32 bits and the division
    // drops the low 16, which vary least. From seed 5 the first call steps to 1222621274, gives
    // 18655, and next(4) answers 3. Adding or moving a call changes everything generated after it.
    auto next = [&seed](std::uint32_t below) { return (seed = seed * 1103515245u + 12345u) / 65536u % below; };
    int index = 0;
    // Writes one folder with its messages, then its children while it is still open, which is what
    // nests them. It is a std::function so that it can call itself. A failed ASSERT inside leaves
    // only the current call, not the whole test.
    std::function<void(const std::string&, int)> folder = [&](const std::string& above, int depth) {
      // Numbered by the folders written so far, so a name is unique in the whole tree and a
      // message in the wrong folder shows.
      const std::string name = "F" + std::to_string(paths.size());
      const std::string path = above + "/" + name;
      ASSERT_TRUE(session->add_folder(name, "IPF.Note"));
      paths.push_back(path);
      // Makes the entry even when no message follows, so that empty folders are known too.
      written[path];
      // About one folder in four is left empty on purpose; the others get up to 59 messages.
      const std::uint32_t count = next(4) == 0 ? 0 : next(60);
      for (std::uint32_t i = 0; i < count; ++i, ++index) {
        const std::string subject = "message " + std::to_string(index) + " of " + name;
        ASSERT_TRUE(session->add_message(OutlookMessage::new_simple("a@example.com", "b@example.com", subject,
                                                                    std::string(next(2000), 'b'))));
        written[path].insert(subject);
      }
      // Depths 0 to 2 may have up to three children and depth 3 has none, so the tree is at most
      // four levels deep.
      const int children = depth < 3 ? static_cast<int>(next(4)) : 0;
      for (int c = 0; c < children; ++c) folder(path, depth + 1);
      ASSERT_TRUE(session->close_folder());
    };
    for (int top = 0; top < 20; ++top) folder("", 0);
    ASSERT_TRUE(session->finalize());
    ASSERT_GT(index, 2500) << "more messages than the reading window holds";
  }
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "fast");
    MemorySink sink;
    auto result = run_recovery(pst.string(), deep, dir.path().string(), sink, {}, {});
    ASSERT_TRUE(result) << result.error();
    std::map<std::string, std::multiset<std::string>> recovered;
    std::vector<std::string> order;  // folders as their items come
    for (const auto& item : sink.items) {
      recovered[item.folder].insert(item.item.subject);
      // A folder is noted whenever it differs from the one before. Items from A, A, B, A give A,
      // B, A, so a folder whose items come in two runs appears twice and fails the comparison with
      // the tree's order.
      if (order.empty() || order.back() != item.folder) order.push_back(item.folder);
    }
    // The sink sees folders only through their items, so the empty ones cannot be expected back.
    std::map<std::string, std::multiset<std::string>> expected;
    for (const auto& [path, subjects] : written)
      if (!subjects.empty()) expected.emplace(path, subjects);
    // Multisets of subjects catch a lost message, a doubled one and one in the wrong folder alike.
    EXPECT_EQ(recovered, expected);
    // Each folder's items in one run, in the order of the tree.
    std::vector<std::string> tree_order;
    for (const auto& path : paths)
      if (!written[path].empty()) tree_order.push_back(path);
    EXPECT_EQ(order, tree_order);
  }
}

// Names too long for a folder node's heap live in its subnodes: recovery
// reads them there and keeps them whole, in any script, through the
// recovered volume.
TEST(RecoveredFolderTree, LongFolderNamesComeBackWhole) {
  TempDir dir("longnames");
  const fs::path pst = dir.path() / "long_names.pst";
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  std::string latin;
  for (int i = 0; i < 10'000; ++i) latin += static_cast<char>('a' + i % 26);
  // Three widths of character: 10,000 letters of one byte, 5,000 of two bytes, and 3,000 pairs of
  // a letter and a four-byte character, 15,000 bytes in UTF-8. The last needs surrogate pairs in
  // UTF-16, so a name cut or split between units would not compare equal.
  const std::set<std::string> names = {latin, repeat("\xC3\xA9", 5'000), repeat("x\xF0\x9F\x99\x82", 3'000)};
  {
    auto session = PstStreamSession::create(pst);
    ASSERT_TRUE(session) << session.error().render();
    for (const std::string& name : names) {
      ASSERT_TRUE(session->add_folder(name, "IPF.Note"));
      // One message in each folder, as a folder without items would never reach the sink.
      ASSERT_TRUE(session->add_message(OutlookMessage::new_simple("a@example.com", "b@example.com", "s", "b")));
      ASSERT_TRUE(session->close_folder());
    }
    ASSERT_TRUE(session->finalize());
  }
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "fast");
    MemorySink sink;
    ASSERT_TRUE(run_recovery(pst.string(), deep, dir.path().string(), sink, {}, {}));
    std::set<std::string> recovered;
    // Drops the leading slash of the path; these folders are all at the top level, so the rest is
    // the name.
    for (const auto& item : sink.items) recovered.insert(item.folder.substr(1));
    // As many names as were written, each of them a known one, means the two sets are equal.
    // Checking them one by one lets a failure print 40 bytes and the length instead of the whole
    // name.
    EXPECT_EQ(recovered.size(), names.size());
    for (const std::string& name : recovered)
      EXPECT_TRUE(names.count(name)) << name.substr(0, 40) << " (" << name.size() << " bytes)";

    // The second half writes a recovered volume, a file of its own for each mode, and reads the
    // names back from it.
    const fs::path out = dir.path() / (deep ? "deep.pst" : "fast.pst");
    auto result = finalize_recovered_pst(pst.string(), out, dir.path().string(), 0, deep, {}, {});
    ASSERT_TRUE(result) << result.error();
    auto store = open_indexed_store_blocking(out, 0);
    ASSERT_TRUE(store) << store.error().render();
    std::set<std::string> written;
    // Folders with other names are passed over; a shortened or altered name would be too, and
    // would then be missing from the set compared below.
    for (const IndexedFolder* folder : store->all_folders())
      if (names.count(folder->display_name)) written.insert(folder->display_name);
    EXPECT_EQ(written, names);
  }
}

}  // namespace
}  // namespace qx

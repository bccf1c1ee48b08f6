// The folder tree recovery rebuilds: of an offline-folder file's two
// trees, the mailbox's is the top of the user's folders.
#include "engine/pst_recovery/recovery_engine.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/messaging/reader_test_fixture.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::MemorySink;
using testing::TempDir;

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
      std::multiset<std::string> folders;
      for (const auto& item : sink.items) folders.insert(item.folder);
      EXPECT_EQ(folders.count("/Inbox"), 3u) << "items in " << ::testing::PrintToString(folders);
      EXPECT_EQ(folders.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace qx

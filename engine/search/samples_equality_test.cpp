// Every sample archive: searches through a freshly built index find the same
// records, in the same order, as searches that read every message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/messaging/folder_contents.h"
#include "engine/search/index_build.h"
#include "engine/search/search_messages.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> sample_archives() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path root = QX_SAMPLES_DIR;
  if (!fs::is_directory(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (it->is_regular_file() && (ext == ".pst" || ext == ".ost")) out.push_back(it->path());
  }
  // Directory iteration order is unspecified, so the list is sorted to visit the archives in the
  // same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchSamples, IndexedEqualsScannedOnEverySample) {
  const auto samples = sample_archives();
  if (samples.empty()) GTEST_SKIP() << "no sample archives";
  const fs::path root = fs::temp_directory_path() / "qx_search_samples_idx";
  ::setenv("QX_PST_SEARCH_INDEX_DIR", root.c_str(), 1);
  // The lengths take different roads: "e" and "@" are too short for the index and scan both times,
  // "th" is looked up as a single bigram, and "the" and longer texts as trigrams.
  const std::vector<std::string> queries = {"e", "th", "the", "Subject", "@", "quick brown", "MEETING", "zq-no-hit", "é"};
  std::size_t opened = 0, compared = 0;
  std::uint64_t skipped = 0;
  for (const fs::path& path : samples) {
    auto store = open_indexed_store_blocking(path, 0);
    // An archive that cannot be opened is passed over, not failed; the check on `opened` at the
    // end keeps that from emptying the test.
    if (!store) continue;
    ++opened;
    auto built = build_search_index(*store, {}, root);
    ASSERT_TRUE(built) << path << ": " << built.error().render();
    ASSERT_TRUE(*built) << path;
    for (const std::string& q : queries) {
      SearchCallbacks cb;
      // Both searches below share this callback, so a message that both of them skip counts twice
      // in the printed total.
      cb.skipped = [&](std::uint64_t n) { skipped += n; };
      ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
      auto indexed = search_messages_blocking(*store, nullptr, q, 1000, cb);
      ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
      auto scanned = search_messages_blocking(*store, nullptr, q, 1000, cb);
      ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
      // Both roads must agree on failing as well. When both fail there are no records to compare,
      // and the pair is left out of `compared`.
      ASSERT_EQ(indexed.has_value(), scanned.has_value()) << path << " " << q;
      if (!indexed) continue;
      EXPECT_EQ(*indexed, *scanned) << path << " query " << q;
      ++compared;
    }
  }
  ::unsetenv("QX_PST_SEARCH_INDEX_DIR");
  fs::remove_all(root);
  EXPECT_GT(opened, 10u);
  EXPECT_GT(compared, 0u);
  std::printf("samples opened %zu, searches compared %zu, unreadable messages skipped %llu\n", opened, compared,
              static_cast<unsigned long long>(skipped));
}


// A search over a few candidates reads only their contents-table rows; on
// every sample (damaged ones too) those are the rows the whole table holds.
TEST(SearchSamples, CandidateRowsEqualTheWholeTable) {
  const auto samples = sample_archives();
  if (samples.empty()) GTEST_SKIP() << "no sample archives";
  std::size_t folders = 0, rows = 0;
  for (const fs::path& path : samples) {
    auto store = open_indexed_store_blocking(path, 0);
    if (!store) continue;
    auto source = open_shared_pst_source(store->input);
    ASSERT_TRUE(source) << path;
    for (const IndexedFolder* folder : store->all_folders()) {
      SharedPstCursor cursor(*source);
      PstReader reader = store->make_reader(cursor);
      const ContentsTable whole = read_contents_table(reader, folder->nid);
      // Every third message, one no folder holds, and one twice.
      std::vector<Nid> wanted;
      // In a folder of 7 messages this takes positions 0, 3 and 6; with the repeat of the first
      // and the absent id, `wanted` has 5 entries and 3 rows are expected.
      for (std::size_t i = 0; i < folder->message_nids.size(); i += 3) wanted.push_back(folder->message_nids[i]);
      if (!wanted.empty()) wanted.push_back(wanted.front());
      wanted.push_back(0x7FFFFFE4);
      const ContentsTable some = read_contents_table_rows(reader, folder->nid, wanted);
      ContentsTable expected;
      // The expectation is cut from the whole table: an id without a row adds nothing, and the
      // repeated id finds its key already there.
      for (Nid nid : wanted)
        if (auto it = whole.find(nid); it != whole.end()) expected.insert(*it);
      EXPECT_EQ(some, expected) << path << " folder " << folder->nid;
      // Asking for no ids must give no rows, not fall back to the whole table.
      EXPECT_TRUE(read_contents_table_rows(reader, folder->nid, {}).empty());
      ++folders;
      rows += some.size();
    }
  }
  // Without a floor on the rows the test would pass even if both reads came back empty everywhere.
  EXPECT_GT(rows, 100u);
  std::printf("folders compared %zu, rows %zu\n", folders, rows);
}

}  // namespace
}  // namespace qx

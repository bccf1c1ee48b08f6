// Every sample archive: searches through a freshly built index find the same
// records, in the same order, as searches that read every message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SearchSamples, IndexedEqualsScannedOnEverySample) {
  const auto samples = sample_archives();
  if (samples.empty()) GTEST_SKIP() << "no sample archives";
  const fs::path root = fs::temp_directory_path() / "qx_search_samples_idx";
  ::setenv("QX_PST_SEARCH_INDEX_DIR", root.c_str(), 1);
  const std::vector<std::string> queries = {"e", "th", "the", "Subject", "@", "quick brown", "MEETING", "zq-no-hit", "é"};
  std::size_t opened = 0, compared = 0;
  std::uint64_t skipped = 0;
  for (const fs::path& path : samples) {
    auto store = open_indexed_store_blocking(path, 0);
    if (!store) continue;
    ++opened;
    auto built = build_search_index(*store, {}, root);
    ASSERT_TRUE(built) << path << ": " << built.error().render();
    ASSERT_TRUE(*built) << path;
    for (const std::string& q : queries) {
      SearchCallbacks cb;
      cb.skipped = [&](std::uint64_t n) { skipped += n; };
      ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
      auto indexed = search_messages_blocking(*store, nullptr, q, 1000, cb);
      ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
      auto scanned = search_messages_blocking(*store, nullptr, q, 1000, cb);
      ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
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

}  // namespace
}  // namespace qx

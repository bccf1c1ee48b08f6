// The block index, or the node index, spilled past a handful of entries, on
// every road that reads it: a fast and a deep recovery of each sample, and
// the recovered volume and the sample read back, give item for item what
// the same runs give with the index in memory.
#include <gtest/gtest.h>

#include "engine/ndb/btree.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "engine/pst_recovery/testing/recovery_test_support.h"
#include "engine/pst_recovery/testing/store_snapshot.h"
#include "tests/samples.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using testing::MessageSnapshot;
using testing::TempDir;

// The process-wide spill bound of the index of `Entry`s for as long as it
// lives.
template <typename Entry>
class SpillBound {
 public:
  explicit SpillBound(std::uint64_t bytes)
      : memory_(IndexSpill<Entry>::default_memory_bytes()), cache_(IndexSpill<Entry>::default_cache_bytes()) {
    IndexSpill<Entry>::set_defaults(bytes, 0);
  }
  ~SpillBound() { IndexSpill<Entry>::set_defaults(memory_, cache_); }

 private:
  std::uint64_t memory_, cache_;
};

void expect_same(const std::vector<MessageSnapshot>& want, const std::vector<MessageSnapshot>& got,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].folder, want[i].folder) << what;
    // Key by key, so that a difference names its property. An entry id
    // holds the record key of its store, new in every recovered volume; an
    // item that had no delivery time is given the time of its recovery.
    std::vector<std::string> differ;
    for (const auto& [key, value] : want[i].properties) {
      if (key.starts_with("0x0FFF:") || key.starts_with("0x0E06:")) continue;
      auto it = got[i].properties.find(key);
      if (it == got[i].properties.end() || !(it->second == value)) differ.push_back(key);
    }
    for (const auto& [key, value] : got[i].properties)
      if (!want[i].properties.count(key)) differ.push_back(key);
    EXPECT_EQ(differ, std::vector<std::string>{}) << what << ": " << want[i].message.subject();
    EXPECT_EQ(got[i].recipients, want[i].recipients) << what << ": " << want[i].message.subject();
    EXPECT_EQ(got[i].attachments, want[i].attachments) << what << ": " << want[i].message.subject();
  }
}

// Every sample read and recovered (fast and deep) with the index of
// `Entry`s in memory and spilled.
template <typename Entry>
void expect_spilled_runs_match_memory() {
  std::size_t compared = 0, items = 0;
  for (const fs::path& source : testing::sample_archives()) {
    if (fs::file_size(source) < 4096) continue;  // the HTML page named .pst
    const std::string name = source.filename().string();
    const auto read_in_memory = testing::snapshot_store(source);
    std::vector<MessageSnapshot> read_spilled;
    {
      SpillBound<Entry> tiny(256);
      read_spilled = testing::snapshot_store(source);
    }
    expect_same(read_in_memory, read_spilled, name + " read");
    for (const bool deep : {false, true}) {
      const std::string what = name + (deep ? " deep" : " fast");
      TempDir dir("bbt");
      const fs::path in_memory = dir.path() / "memory.pst", spilled = dir.path() / "spilled.pst";
      auto a = finalize_recovered_pst(source.string(), in_memory, dir.path().string(), 0, deep, {}, {});
      std::vector<MessageSnapshot> b_items;
      {
        SpillBound<Entry> tiny(256);
        auto b = finalize_recovered_pst(source.string(), spilled, dir.path().string(), 0, deep, {}, {});
        ASSERT_EQ(a.has_value(), b.has_value()) << what;
        if (!a) continue;
        EXPECT_EQ(b->summary.items, a->summary.items) << what;
        EXPECT_EQ(b->summary.deleted_items, a->summary.deleted_items) << what;
        EXPECT_EQ(b->summary.warnings, a->summary.warnings) << what;
        b_items = testing::snapshot_store(spilled);
      }
      const auto a_items = testing::snapshot_store(in_memory);
      expect_same(a_items, b_items, what);
      items += a_items.size();
      ++compared;
    }
  }
  EXPECT_GT(compared, 80u);
  EXPECT_GT(items, 1000u);
}

TEST(BlockIndexSpill, RecoveriesAndReadingGiveWhatTheIndexInMemoryGives) {
  QX_SKIP_WITHOUT_SAMPLES();
  expect_spilled_runs_match_memory<BbtEntry>();
}

TEST(NodeIndexSpill, RecoveriesAndReadingGiveWhatTheIndexInMemoryGives) {
  QX_SKIP_WITHOUT_SAMPLES();
  expect_spilled_runs_match_memory<NbtEntry>();
}

}  // namespace
}  // namespace qx

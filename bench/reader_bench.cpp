// Archive reader speed: B-tree load, block decoding, 4 KB inflate, and
// opening an indexed store, with pffinfo and lspst on the same archive as
// peers in the same run.
//
//   reader_bench [--benchmark_filter=...]
//
// The store benchmark opens a 100,000-message archive written by
// make_corpus (built beside this program) into $TMPDIR on first use, or the
// archive named by QX_BENCH_PST.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "engine/common/binary_reader.h"
#include "engine/ndb/btree.h"
#include "engine/messaging/indexed.h"
#include "engine/ndb/ndb_crypt.h"
#include "engine/ndb/pst_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace qx;

// A Unicode BBT of `count` leaf entries: leaf pages of 20 entries under
// intermediate pages of 20 children, written into one image.
struct BtreeImage {
  std::vector<std::uint8_t> bytes;
  // Byte offset of the root page within `bytes`.
  std::uint64_t root = 0;
};

// Builds bottom-up, children before parents, because a parent entry needs the offset its child
// page was written at. `count` must be at least 1, since the root is taken from the last remaining
// level entry. For 1,000,000 entries: 50,000 leaf pages, then 2,500, 125, 7 and 1 intermediate
// pages.
BtreeImage make_bbt_image(std::size_t count) {
  BtreeImage image;
  // Keeps the first 512 bytes zero, so the first page lands at offset 512 and no page has offset
  // 0.
  image.bytes.resize(512, 0);
  // Appends one 512-byte page and returns its offset. Twenty entries of 24 bytes take 480 bytes,
  // which stays clear of the count, level and type bytes from 488 on.
  auto page = [&](std::uint8_t level, const std::vector<std::array<std::uint64_t, 3>>& entries) {
    const std::uint64_t at = image.bytes.size();
    image.bytes.resize(at + 512, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Taken after the resize above, which may move the buffer.
      std::uint8_t* e = image.bytes.data() + at + i * 24;
      store_le<std::uint64_t>(e, entries[i][0]);
      store_le<std::uint64_t>(e + 8, entries[i][1]);
      // A leaf entry ends in a 16-bit block size, an intermediate one in the 64-bit offset of its
      // child page.
      if (level == 0) store_le<std::uint16_t>(e + 16, static_cast<std::uint16_t>(entries[i][2]));
      else store_le<std::uint64_t>(e + 16, entries[i][2]);
    }
    image.bytes[at + 488] = static_cast<std::uint8_t>(entries.size());
    image.bytes[at + 491] = level;
    image.bytes[at + 496] = kPtypeBbt;
    return at;
  };
  std::vector<std::array<std::uint64_t, 3>> level_entries;
  std::vector<std::array<std::uint64_t, 3>> leaf;
  for (std::size_t i = 0; i < count; ++i) {
    // Keys ascend as 4, 8, 12 and so on. The block offsets are made up: no block data is written
    // to the image.
    leaf.push_back({4 * (i + 1), 0x10000 + 64 * i, 512});
    // The second test flushes a short last page: 45 entries give pages of 20, 20 and 5.
    if (leaf.size() == 20 || i + 1 == count) {
      // A parent entry carries the first, and so lowest, key of its child.
      level_entries.push_back({leaf.front()[0], 0, page(0, leaf)});
      leaf.clear();
    }
  }
  std::uint8_t level = 1;
  // With 20 entries or fewer the single leaf page is already the root and this loop does not run.
  while (level_entries.size() > 1) {
    std::vector<std::array<std::uint64_t, 3>> next, group;
    for (std::size_t i = 0; i < level_entries.size(); ++i) {
      group.push_back(level_entries[i]);
      if (group.size() == 20 || i + 1 == level_entries.size()) {
        next.push_back({group.front()[0], 0, page(level, group)});
        group.clear();
      }
    }
    level_entries = std::move(next);
    ++level;
  }
  image.root = level_entries.front()[2];
  return image;
}

// The image is built once, untimed; each iteration times opening the source, walking the pages and
// building the index.
void BM_BtreeLoad(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const BtreeImage image = make_bbt_image(count);
  auto input = PstInput::in_memory(std::make_shared<std::vector<std::uint8_t>>(image.bytes));
  std::size_t bytes_per_entry = 0;
  for (auto _ : state) {
    auto source = open_pst_source(input);
    std::vector<BbtEntry> bbt;
    if (!read_bbt_page(*source, image.bytes.size(), image.root, BtreeLayout{true, false}, bbt)) state.SkipWithError("walk");
    BtreeIndexes index = build_btree_indexes(std::move(bbt), {});
    // Integer division, so a fraction of a byte is dropped.
    bytes_per_entry = index.bbt.memory_bytes() / count;
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes_per_entry);
}
BENCHMARK(BM_BtreeLoad)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The fixed seed yields the same text on every run, so timings compare like with like.
std::vector<std::uint8_t> text_block(std::size_t size) {
  static const char* words[] = {"meeting ", "budget ", "the ", "project ", "review ", "and ", "please ", "thanks "};
  std::mt19937 rng(7);
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    const char* w = words[rng() % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  // The loop adds whole words and can overshoot; this cuts the last one.
  out.resize(size);
  return out;
}

// Decoding is in place, so later iterations work on the previous output, not on the original text.
void BM_BlockDecode(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  std::vector<std::uint8_t> block = text_block(8176);
  for (auto _ : state) {
    ndb_decode_block(block, method, 0x1234);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  state.SetLabel(method == 1 ? "permute" : "cyclic");
}
BENCHMARK(BM_BlockDecode)->Arg(1)->Arg(2);

void BM_Inflate4K(benchmark::State& state) {
  const std::vector<std::uint8_t> plain = text_block(4096 * 4);
  std::vector<std::uint8_t> stored(compressBound(plain.size()));
  // In: the room available; out: the compressed length, used to trim the buffer below.
  uLongf stored_size = stored.size();
  compress2(stored.data(), &stored_size, plain.data(), plain.size(), 6);
  stored.resize(stored_size);
  for (auto _ : state) {
    auto out = inflate_4k_block(stored, static_cast<std::uint16_t>(plain.size()), 0x24);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the 16,384 inflated bytes, not the compressed input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Inflate4K);

// The 100,000-message archive, made once.
const fs::path& corpus() {
  // Runs once, on the first call; an empty path means the archive could not be made, and callers
  // test for it.
  static const fs::path path = [] {
    if (const char* given = std::getenv("QX_BENCH_PST")) return fs::path(given);
    const fs::path made = fs::temp_directory_path() / "qx_reader_bench_100k.pst";
    // An existing file is reused as it stands.
    if (!fs::exists(made)) {
      // Resolved from the running binary, so the working directory does not matter.
      const fs::path maker = fs::read_symlink("/proc/self/exe").parent_path() / "make_corpus";
      const std::string command = maker.string() + " " + made.string() + " 200M 100000 >/dev/null";
      if (std::system(command.c_str()) != 0) return fs::path();
    }
    return made;
  }();
  return path;
}

// The first corpus() call comes before the loop, which keeps making the archive out of the timing.
void BM_OpenIndexedStore(benchmark::State& state) {
  if (corpus().empty()) return state.SkipWithError("no corpus");
  std::size_t messages = 0;
  for (auto _ : state) {
    auto store = open_indexed_store_blocking(corpus(), 0);
    if (!store) return state.SkipWithError(store.error().render().c_str());
    messages = store->folder_classes.entries.size();
    benchmark::DoNotOptimize(store->root);
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}
BENCHMARK(BM_OpenIndexedStore)->Unit(benchmark::kMillisecond)->Iterations(5);

// Timing includes starting the shell and the peer. Compare wall-clock time, as the CPU column does
// not cover child processes.
void run_peer(benchmark::State& state, const std::string& command) {
  if (corpus().empty()) return state.SkipWithError("no corpus");
  for (auto _ : state) {
    // A peer that is not installed also ends here, since the shell then returns a nonzero status.
    if (std::system((command + " '" + corpus().string() + "' >/dev/null 2>&1").c_str()) != 0) state.SkipWithError("peer failed");
  }
}
void BM_PeerPffinfo(benchmark::State& state) { run_peer(state, "pffinfo"); }
void BM_PeerLspst(benchmark::State& state) { run_peer(state, "lspst"); }
BENCHMARK(BM_PeerPffinfo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerLspst)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

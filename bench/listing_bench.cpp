// Folder listing and message reading speed on a large archive.
//
//   listing_bench [--benchmark_filter=...]
//
// The archive is written by make_corpus (built beside this program) into
// $TMPDIR on first use, 250,000 messages so that its Inbox holds 100,000,
// or the archive named by QX_BENCH_LISTING_PST (its largest folder is
// listed).
//
//   Page/warm/threads:N   one 500-message page of the 100,000-message
//                         folder, contents table cached (the paging case)
//   Page/cold/threads:N   the same page with an empty contents cache and the
//                         file evicted from the page cache first
//   FullRead/ours         read_message of every item, one thread, of a
//                         25,000-message archive (QX_BENCH_READ_PST)
//   FullRead/readpst      readpst -D -e over the same file, same run; the
//                         counter ratio_ours_to_readpst is ours / readpst
//   ContentsTable/read    reading the folder's contents table alone (warm
//                         file cache), the serial part of a cold page
//   CachedRow             state bytes per cached contents-table row: the
//                         listing's columns against every column
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine/messaging/folder_contents.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/message_reader.h"
#include "engine/ltp/table_context.h"

namespace {

namespace fs = std::filesystem;
using namespace qx;

constexpr std::uint64_t kPageSize = 500;
constexpr std::uint64_t kPageOffset = 50'000;

fs::path make_corpus(const char* env, const char* name, const char* size, const char* messages) {
  if (const char* given = std::getenv(env)) return fs::path(given);
  const fs::path made = fs::temp_directory_path() / name;
  if (!fs::exists(made)) {
    const fs::path maker = fs::read_symlink("/proc/self/exe").parent_path() / "make_corpus";
    const std::string command = maker.string() + " " + made.string() + " " + size + " " + messages + " >/dev/null";
    if (std::system(command.c_str()) != 0) return fs::path();
  }
  return made;
}

// Listing: 250,000 messages, 100,000 of them in the Inbox.
const fs::path& corpus() {
  static const fs::path path = make_corpus("QX_BENCH_LISTING_PST", "qx_listing_bench_250k.pst", "500M", "250000");
  return path;
}

// Full reads against readpst: a smaller archive of the same make, since the
// peer writes one file per message and takes minutes per 100,000.
const fs::path& read_corpus() {
  static const fs::path path = make_corpus("QX_BENCH_READ_PST", "qx_listing_bench_25k.pst", "50M", "25000");
  return path;
}

struct Opened {
  IndexedStore store;
  const IndexedFolder* largest = nullptr;
};

Opened open_corpus(const fs::path& path) {
  Opened out;
  auto store = open_indexed_store_blocking(path, 0);
  if (!store) return out;
  out.store = std::move(*store);
  for (const IndexedFolder* f : out.store.all_folders())
    if (!out.largest || f->message_nids.size() > out.largest->message_nids.size()) out.largest = f;
  return out;
}

Opened& opened() {
  static Opened o = open_corpus(corpus());
  return o;
}

Opened& opened_for_reads() {
  static Opened o = open_corpus(read_corpus());
  return o;
}

void evict_file_cache(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void Page(benchmark::State& state, bool cold) {
  Opened& o = opened();
  if (!o.largest) return state.SkipWithError("no corpus");
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
  const std::uint64_t skip = std::min<std::uint64_t>(kPageOffset, o.largest->message_nids.size() / 2);
  if (!cold) (void)list_folder_contents(o.store, *o.largest, skip, kPageSize);  // fills the cache
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      o.store.guarded->contents_cache.reset();
      evict_file_cache(corpus());
      state.ResumeTiming();
    }
    auto page = list_folder_contents(o.store, *o.largest, skip, kPageSize);
    if (!page) return state.SkipWithError(page.error().render().c_str());
    benchmark::DoNotOptimize(page->data());
  }
  state.counters["folder_messages"] = static_cast<double>(o.largest->message_nids.size());
  state.counters["page"] = static_cast<double>(kPageSize);
}

void BM_PageWarm(benchmark::State& state) { Page(state, false); }
void BM_PageCold(benchmark::State& state) { Page(state, true); }
BENCHMARK(BM_PageWarm)->Name("Page/warm")->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageCold)->Name("Page/cold")->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reading the folder's contents table alone, file in the page cache: the
// part of a cold page that no thread count shortens.
void BM_ContentsTable(benchmark::State& state) {
  Opened& o = opened();
  if (!o.largest) return state.SkipWithError("no corpus");
  auto source = open_pst_source(o.store.input);
  if (!source) return state.SkipWithError(source.error().render().c_str());
  PstReader reader = o.store.make_reader(*source);
  std::size_t rows = 0;
  for (auto _ : state) {
    ContentsTable table = read_contents_table(reader, o.largest->nid);
    rows = table.size();
    state.PauseTiming();  // freeing 100,000 rows is no part of a page
    { ContentsTable gone = std::move(table); }
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ContentsTable)->Name("ContentsTable/read")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double g_ours_per_second = 0;

// Wall time of the benchmark's iterations so far.
std::chrono::steady_clock::time_point g_started;
double seconds_of(const benchmark::State&) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
}

void BM_FullReadOurs(benchmark::State& state) {
  Opened& o = opened_for_reads();
  if (!o.largest) return state.SkipWithError("no corpus");
  std::size_t messages = 0;
  g_started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    messages = 0;
    auto source = open_pst_source(o.store.input);
    if (!source) return state.SkipWithError(source.error().render().c_str());
    PstReader reader = o.store.make_reader(*source);
    for (const IndexedFolder* f : o.store.all_folders()) {
      for (Nid nid : f->message_nids) {
        auto m = read_message(reader, nid, f->container_class, true);
        if (!m) return state.SkipWithError(m.error().render().c_str());
        benchmark::DoNotOptimize(m->properties);
        ++messages;
      }
    }
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsIterationInvariantRate);
  g_ours_per_second = static_cast<double>(messages) * static_cast<double>(state.iterations()) /
                      std::max(1e-9, seconds_of(state));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}

void BM_FullReadPeer(benchmark::State& state) {
  Opened& o = opened_for_reads();
  if (!o.largest) return state.SkipWithError("no corpus");
  const std::size_t messages = o.store.folder_classes.entries.size();
  const fs::path out = fs::temp_directory_path() / ("qx_listing_bench_readpst_" + std::to_string(::getpid()));
  double seconds = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    const std::string command = "readpst -q -D -e -o '" + out.string() + "' '" + read_corpus().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return state.SkipWithError("readpst failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove_all(out);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["messages_per_s"] = static_cast<double>(messages) / seconds;
  if (g_ours_per_second > 0) state.counters["ratio_ours_to_readpst"] = g_ours_per_second / (static_cast<double>(messages) / seconds);
}

BENCHMARK(BM_FullReadOurs)->Name("FullRead/ours")->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FullReadPeer)->Name("FullRead/readpst")->Unit(benchmark::kSecond)->Iterations(1);

// Bytes a row keeps alive: its node in the table, its own map nodes and
// the text and bytes its values own.
std::size_t row_state_bytes(const TableRow& row) {
  constexpr std::size_t kNode = 32;  // red-black node header of libstdc++
  std::size_t bytes = kNode + sizeof(std::pair<const Nid, TableRow>);
  for (const auto& [tag, value] : row) {
    bytes += kNode + sizeof(std::pair<const PropTag, PropValue>);
    if (const std::string* s = value.get_if<std::string>(); s && s->capacity() > 15) bytes += s->capacity() + 1;
    if (const Binary* b = value.get_if<Binary>()) bytes += b->capacity();
  }
  return bytes;
}

void BM_CachedRow(benchmark::State& state) {
  Opened& o = opened();
  if (!o.largest) return state.SkipWithError("no corpus");
  double listing = 0, all = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto source = open_pst_source(o.store.input);
    PstReader reader = o.store.make_reader(*source);
    const ContentsTable table = read_contents_table(reader, o.largest->nid);
    std::size_t listing_bytes = 0;
    for (const auto& [nid, row] : table) listing_bytes += row_state_bytes(row);
    const std::optional<NbtEntry> entry = o.store.index.nbt.find(nid_with_type(o.largest->nid, kNidTypeContentsTable));
    auto raw = read_table_context(reader, entry->subnode_bid, entry->data_bid);
    std::size_t all_bytes = 0;
    for (const TableRow& row : *raw) all_bytes += row_state_bytes(row);
    rows = table.size();
    listing = static_cast<double>(listing_bytes) / static_cast<double>(rows);
    all = static_cast<double>(all_bytes) / static_cast<double>(raw->size());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes_per_row_listing_columns"] = listing;
  state.counters["bytes_per_row_all_columns"] = all;
}
BENCHMARK(BM_CachedRow)->Name("CachedRow")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

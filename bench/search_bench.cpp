// The search index and the message search on one large archive, against
// their peers in the same run:
//
//   search_bench CORPUS.pst [--threads N] [--build-runs N] [--no-fts]
//
// 1. Build: the whole index from scratch (messages/s, index size beside the
//    archive, peak RSS; with --build-runs, that many builds and their
//    median); the same texts inserted into an SQLite FTS5 table
//    with the trigram tokenizer (inserts/s, database size).
// 2. Searches, indexed and scanned (QX_PST_DISABLE_SEARCH_INDEX=1): time to
//    the first batch and in total, and the records found. The rare token is
//    also counted by `LC_ALL=C grep -c -F` over a dump of the message texts.
// 3. A folder page read while a build runs, beside the same page idle (the
//    median of pages every 50 ms during the first build, and of 9 idle).
//
// Build the corpus with `make_corpus OUT 1.5G 100000 --rare-tokens`.
#include <sqlite3.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/messaging/folder_contents.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/search/index_build.h"
#include "engine/search/search_messages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system seconds of this process so far (all its threads).
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench CORPUS.pst [--threads N]\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  int threads = 8;
  int build_runs = 1;
  bool fts = true;  // --no-fts skips the FTS5 peer (a quicker look at the searches)
  for (int i = 2; i < argc; ++i)
    if (std::string(argv[i]) == "--no-fts") fts = false;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--threads") threads = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--build-runs") build_runs = std::max(1, std::atoi(argv[i + 1]));
  }
  tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, threads);
  const fs::path work = fs::temp_directory_path() / ("qx_search_bench_" + std::to_string(::getpid()));
  fs::create_directories(work);
  ::setenv("QX_PST_SEARCH_INDEX_DIR", (work / "idx").c_str(), 1);

  auto opened = qx::open_indexed_store_blocking(corpus, 0);
  if (!opened) {
    std::fprintf(stderr, "search_bench: %s\n", opened.error().render().c_str());
    return 1;
  }
  qx::IndexedStore& store = *opened;
  const std::uint64_t messages = qx::store_message_total(store);
  const std::uint64_t archive_bytes = fs::file_size(corpus);
  std::printf("archive %s: %.1f MB, %llu messages, %d threads\n", corpus.c_str(), archive_bytes / 1e6,
              static_cast<unsigned long long>(messages), threads);

  // 1. The build, and a folder page read during it.
  const qx::IndexedFolder* inbox = qx::find_folder_by_name(store.root, "Inbox");
  auto page_seconds = [&] {
    const auto t = Clock::now();
    (void)qx::list_folder_contents(store, *inbox, 0, 200);
    return seconds_since(t);
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  (void)page_seconds();  // the first read of the folder's table is not idle time
  std::vector<double> idle_pages;
  for (int i = 0; i < 9; ++i) idle_pages.push_back(page_seconds());
  const double idle_page = median(idle_pages);
  double busy_page = 0;
  std::vector<double> build_times, build_cpu;
  for (int run = 0; run < build_runs; ++run) {
    std::error_code ec;
    fs::remove_all(work / "idx", ec);
    const double cpu_before = cpu_seconds();
    const auto t_build = Clock::now();
    std::atomic<bool> building{true};
    std::thread build([&] {
      auto r = qx::build_search_index(store, {}, work / "idx");
      if (!r || !*r) std::fprintf(stderr, "search_bench: build failed\n");
      building = false;
    });
    if (run == 0) {
      // Pages every 50 ms while the build runs (its first 200 ms left out).
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::vector<double> busy_pages;
      while (building) {
        const double page = page_seconds();
        if (building) busy_pages.push_back(page);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      busy_page = median(busy_pages);
    }
    build.join();
    build_times.push_back(seconds_since(t_build));
    build_cpu.push_back(cpu_seconds() - cpu_before);
    if (build_runs > 1)
      std::printf("build run %d: %.2f s, %.0f messages/s, cpu %.2f s\n", run + 1, build_times.back(),
                  messages / build_times.back(), build_cpu.back());
  }
  const double build_s = median(build_times);
  const std::uint64_t index_bytes = folder_bytes(work / "idx");
  std::printf("build%s: %.2f s, %.0f messages/s, cpu %.2f s, index %.1f MB (%.1f%% of the archive), peak RSS %ld MiB\n",
              build_runs > 1 ? " (median)" : "", build_s, messages / build_s, median(build_cpu), index_bytes / 1e6,
              100.0 * index_bytes / archive_bytes, peak_rss_mib());
  std::printf("list-messages page of 200 during the build (median): %.2f ms (idle %.2f ms, %.2fx)\n",
              busy_page * 1e3, idle_page * 1e3, busy_page / idle_page);

  // The same texts into FTS5 (trigram), and dumped for grep.
  sqlite3* db = nullptr;
  sqlite3_open((work / "fts.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='trigram')", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
  std::ofstream dump(work / "texts.txt", std::ios::binary);
  auto source = qx::open_shared_pst_source(store.input);
  double extract_s = 0, fts_s = 0, encode_s = 0;
  std::uint64_t rowid = 0;
  for (const qx::IndexedFolder* folder : store.all_folders()) {
    qx::SharedPstCursor cursor(*source);
    qx::PstReader reader = store.make_reader(cursor);
    const qx::ContentsTable table = qx::read_contents_table(reader, folder->nid);
    for (std::size_t at = 0; at < folder->message_nids.size(); at += qx::kIndexBatchSize) {
      const std::size_t n = std::min(qx::kIndexBatchSize, folder->message_nids.size() - at);
      auto t = Clock::now();
      auto docs = qx::index_texts(store, *source, *folder, table,
                                  std::span(folder->message_nids).subspan(at, n), {});
      extract_s += seconds_since(t);
      if (!docs) continue;
      t = Clock::now();
      (void)qx::encode_search_segment(*docs);
      encode_s += seconds_since(t);
      t = Clock::now();
      if (!fts) {
        for (const auto& d : *docs) dump << d.text << '\n';
        rowid += docs->size();
        continue;
      }
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& d : *docs) {
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(++rowid));
        sqlite3_bind_text(insert, 2, d.text.data(), static_cast<int>(d.text.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      fts_s += seconds_since(t);
      for (const auto& d : *docs) dump << d.text << '\n';
    }
  }
  dump.close();
  std::printf("same texts: extraction %.2f s; our segments %.2f s (%.0f messages/s); FTS5 trigram inserts %.2f s "
              "(%.0f messages/s, %.1f MB); ours/FTS5 insert rate %.1fx\n",
              extract_s, encode_s, rowid / encode_s, fts_s, rowid / fts_s, fs::file_size(work / "fts.db") / 1e6,
              fts_s / encode_s);

  // 2. Searches.
  struct Query {
    const char* label;
    const char* text;
  };
  const Query queries[] = {{"2 characters", "zq"},        {"rare token", "zqxrareword"}, {"rare non-ASCII", "ŋærøtøken"},
                           {"address", "sender42@"},      {"common word (limit 1000)", "meeting"},
                           {"3 characters, no hit", "qjx"}, {"no hit", "nothing-like-this"}};
  std::printf("%-26s %10s %10s %8s | %10s %10s %8s | %s\n", "query", "idx first", "idx total", "found", "scan first",
              "scan total", "found", "scan msg/s");
  for (const Query& q : queries) {
    double first[2] = {0, 0}, total[2] = {0, 0};
    std::size_t found[2] = {0, 0};
    for (int road = 0; road < 2; ++road) {
      if (road == 1) ::setenv("QX_PST_DISABLE_SEARCH_INDEX", "1", 1);
      const auto t = Clock::now();
      bool seen = false;
      qx::SearchCallbacks cb;
      cb.batch = [&](std::span<const qx::MessageHeader>) {
        if (!seen) first[road] = seconds_since(t);
        seen = true;
      };
      auto r = qx::search_messages_blocking(store, nullptr, q.text, 1000, cb);
      total[road] = seconds_since(t);
      found[road] = r ? r->size() : 0;
      ::unsetenv("QX_PST_DISABLE_SEARCH_INDEX");
    }
    std::printf("%-26s %8.1fms %8.1fms %8zu | %8.1fms %8.1fms %8zu | %.0f%s\n", q.label, first[0] * 1e3,
                total[0] * 1e3, found[0], first[1] * 1e3, total[1] * 1e3, found[1], messages / total[1],
                found[0] == found[1] ? "" : "  MISMATCH");
  }
  const auto t_grep = Clock::now();
  const std::string grep = "LC_ALL=C grep -c -F zqxrareword " + (work / "texts.txt").string();
  std::FILE* p = ::popen(grep.c_str(), "r");
  char line[64] = {0};
  if (p && std::fgets(line, sizeof line, p)) {
  }
  if (p) ::pclose(p);
  std::printf("grep -c -F zqxrareword over the %.1f MB text dump: %.1f ms, %s", fs::file_size(work / "texts.txt") / 1e6,
              seconds_since(t_grep) * 1e3, line);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(work);
  return 0;
}

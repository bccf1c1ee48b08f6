// Migration throughput, measured against the export of the same archive in
// one run.
//
//   migrate_bench thunderbird CORPUS.pst   Thunderbird road (tree and single
//                                          file) vs export-pst's MBOX road
//   migrate_bench log KEYS                 loading a resume log of KEYS keys
//
// CORPUS is what bench/make_corpus writes. Outputs go to a scratch folder in
// the temporary folder and are removed afterwards. Figures are key=value
// lines.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/messaging/indexed.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/export_commands/export_run.h"
#include "src/migrate_commands/thunderbird_export.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::shared_ptr<qx::IndexedStore> open_corpus(const fs::path& corpus) {
  auto store = qx::open_indexed_store_blocking(corpus, 0);
  if (!store) {
    std::fprintf(stderr, "cannot open %s: %s\n", corpus.c_str(), store.error().render().c_str());
    std::exit(1);
  }
  return std::make_shared<qx::IndexedStore>(std::move(*store));
}

int bench_thunderbird(const fs::path& corpus) {
  const double mib = static_cast<double>(fs::file_size(corpus)) / (1 << 20);
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_" + std::to_string(getpid()));
  const auto store = open_corpus(corpus);
  qx::ProgressReporter reporter(nullptr);
  qx::CancellationToken token;
  std::printf("corpus_mib=%.1f\n", mib);

  double export_seconds = 0;
  for (const bool incremental : {false, true}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto archive = qx::IndexedExportArchive::open(store);
    if (!archive) return 1;
    qx::ExportTarget target{dir.string(), dir, "Corpus", false};
    qx::ExportFilters filters;
    filters.incremental_backup = incremental;
    const auto start = Clock::now();
    const auto reply = qx::export_folders({*archive}, target, "MBOX", "MBOX", filters, reporter, token);
    const double seconds = seconds_since(start);
    if (!incremental) export_seconds = seconds;
    const char* name = incremental ? "export_mbox_incremental" : "export_mbox";
    std::printf("%s_reply=%s\n%s_seconds=%.3f\n%s_mib_per_s=%.1f\n", name, reply.dump().c_str(), name, seconds, name,
                mib / seconds);
  }
  for (const auto& [tree, incremental] : {std::pair{true, false}, {false, false}, {true, true}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    qx::ExportFilters options;
    options.preserve_folder_structure = tree;
    options.incremental_backup = incremental;
    const auto start = Clock::now();
    const auto reply = qx::migrate_pst_to_thunderbird({store}, options, dir, "PST_Import", reporter, token);
    const double seconds = seconds_since(start);
    const std::string label = std::string(tree ? "thunderbird_tree" : "thunderbird_single") +
                              (incremental ? "_incremental" : "");
    const char* name = label.c_str();
    std::printf("%s_reply=%s\n%s_seconds=%.3f\n%s_mib_per_s=%.1f\n%s_ratio_vs_export_mbox=%.2f\n", name,
                reply.dump().c_str(), name, seconds, name, mib / seconds, name, export_seconds / seconds);
  }
  std::printf("peak_rss_mib=%.1f\n", peak_rss_mib());
  fs::remove_all(dir);
  return 0;
}

int bench_log(std::uint64_t keys) {
  const fs::path dir = fs::temp_directory_path() / (".qx_migrate_bench_log_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / ".incremental_bench.log";
  {
    qx::CheckpointLog log = qx::CheckpointLog::open(path, true);
    std::vector<std::uint64_t> batch;
    for (std::uint64_t i = 0; i < keys; ++i) {
      log.record_intent(qx::sha1_key64("k" + std::to_string(i)));
      batch.push_back(qx::sha1_key64("k" + std::to_string(i)));
      if (batch.size() == 24) {
        log.append_keys(batch);
        batch.clear();
      }
    }
    log.append_keys(batch);
    log.finish(false);
  }
  const auto start = Clock::now();
  qx::CheckpointLog log = qx::CheckpointLog::open(path, true);
  const double seconds = seconds_since(start);
  std::printf("keys=%llu\nlog_bytes=%llu\nloaded=%zu\nload_seconds=%.3f\n", static_cast<unsigned long long>(keys),
              static_cast<unsigned long long>(fs::file_size(path)), log.loaded_count(), seconds);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "thunderbird") return bench_thunderbird(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "log") return bench_log(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: migrate_bench thunderbird CORPUS | log KEYS\n");
  return 2;
}

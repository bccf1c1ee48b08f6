// Recovery throughput and memory, measured against cp and cat of the same
// file in the same run.
//
//   recovery_bench CORPUS.pst [--no-deep]
//
// CORPUS is what bench/make_corpus writes. The file is read once first so
// that every figure is taken with it in the page cache. Then:
//   cp and cat of the file;
//   the carving pass alone (fast, then deep);
//   a fast and a deep recovery end to end with the new volumes written,
//   each in a child process so that its peak RSS is its own.
// Outputs go to a scratch folder beside the corpus and are removed
// afterwards. Each figure is printed as key=value on its own line.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__GLIBC__)
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/common/allocator.h"
#include "engine/ndb/source.h"
#include "engine/pst_recovery/carve_pass.h"
#include "engine/pst_recovery/ndb_carver.h"
#include "engine/pst_recovery/recovered_pst_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

void figure(const char* key, double value) { std::printf("%s=%.3f\n", key, value); }

// One carving pass over the file, as the engine makes it.
double carve_seconds(const fs::path& corpus, std::uint64_t length, bool deep, std::uint64_t& pages,
                     std::uint64_t& blocks) {
  auto file = qx::FileHandle::open_read(corpus.string());
  if (!file) std::exit(1);
  std::vector<std::uint8_t> head(4096);
  (void)file->read_at(0, head);
  const qx::HeaderFacts header = qx::read_header_facts(head);
  qx::CarveOptions options;
  options.layout = header.layout;
  options.deep = deep;
  const auto start = Clock::now();
  auto result = qx::carve_source(
      [&](std::uint64_t offset, std::span<std::uint8_t> buffer) { return file->read_at(offset, buffer); }, length,
      options);
  const double seconds = seconds_since(start);
  if (!result) std::exit(1);
  pages = result->bbt_pages + result->nbt_pages;
  blocks = result->trailer_block_count;
  return seconds;
}

struct RecoveryRun {
  double seconds = 0;
  double peak_rss_mib = 0;
  std::uint64_t items = 0;
  std::uint64_t output_bytes = 0;
};

// A recovery in a child process; the parent reads its peak RSS.
RecoveryRun recover_in_child(const fs::path& corpus, const fs::path& scratch, bool deep) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  // A child starts with the parent's resident pages counted as its own:
  // what the carving figures above left in the allocator goes back first.
  qx::release_freed_memory();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const fs::path out = scratch / (deep ? "deep.pst" : "fast.pst");
    const auto start = Clock::now();
    auto result = qx::finalize_recovered_pst(corpus.string(), out, scratch.string(), 0, deep, {}, [] { return false; });
    RecoveryRun run;
    run.seconds = seconds_since(start);
    if (result) {
      run.items = result->summary.items;
      for (const auto& v : result->volumes) {
        std::error_code ec;
        run.output_bytes += fs::file_size(v, ec);
        fs::remove(v, ec);
      }
    } else {
      std::fprintf(stderr, "recovery failed: %s\n", result.error().c_str());
    }
    (void)!::write(pipe_fds[1], &run, sizeof run);
    ::_exit(result ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  RecoveryRun run;
  if (::read(pipe_fds[0], &run, sizeof run) != sizeof run) std::exit(1);
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: recovery_bench CORPUS.pst [--no-deep]\n");
    return 2;
  }
  const fs::path corpus = fs::absolute(argv[1]);
  const bool deep = !(argc > 2 && std::strcmp(argv[2], "--no-deep") == 0);
  const std::uint64_t length = fs::file_size(corpus);
  const double mb = static_cast<double>(length) / 1e6;
  const fs::path scratch = corpus.parent_path() / ("recovery_bench_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  figure("source_mb", mb);

  timed_shell("cat " + quoted(corpus) + " > /dev/null");  // into the page cache
  const double cat_s = timed_shell("cat " + quoted(corpus) + " > /dev/null");
  const double cp_s = timed_shell("cp " + quoted(corpus) + " " + quoted(scratch / "copy.pst"));
  fs::remove(scratch / "copy.pst");
  figure("cat_mb_s", mb / cat_s);
  figure("cp_mb_s", mb / cp_s);

  std::uint64_t pages = 0, blocks = 0;
  const double carve_s = carve_seconds(corpus, length, false, pages, blocks);
  figure("carve_fast_mb_s", mb / carve_s);
  figure("carve_fast_ratio_to_cat", cat_s / carve_s);
  std::printf("carve_fast_btree_pages=%llu\n", static_cast<unsigned long long>(pages));
  if (deep) {
    const double carve_deep_s = carve_seconds(corpus, length, true, pages, blocks);
    figure("carve_deep_mb_s", mb / carve_deep_s);
    figure("carve_deep_ratio_to_cat", cat_s / carve_deep_s);
    std::printf("carve_deep_trailer_blocks=%llu\n", static_cast<unsigned long long>(blocks));
  }

  // Neither cp nor the recovery waits for its output to reach the disk.
  const RecoveryRun fast = recover_in_child(corpus, scratch, false);
  figure("fast_seconds", fast.seconds);
  figure("fast_mb_s", mb / fast.seconds);
  figure("fast_ratio_to_cp", cp_s / fast.seconds);
  figure("fast_peak_rss_mib", fast.peak_rss_mib);
  std::printf("fast_items=%llu\n", static_cast<unsigned long long>(fast.items));
  figure("fast_output_mb", static_cast<double>(fast.output_bytes) / 1e6);
  if (deep) {
    const RecoveryRun d = recover_in_child(corpus, scratch, true);
    figure("deep_seconds", d.seconds);
    figure("deep_mb_s", mb / d.seconds);
    figure("deep_ratio_to_cp", cp_s / d.seconds);
    figure("deep_peak_rss_mib", d.peak_rss_mib);
    std::printf("deep_items=%llu\n", static_cast<unsigned long long>(d.items));
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}

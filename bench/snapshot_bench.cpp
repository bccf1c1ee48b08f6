// Saving and loading a scan snapshot of one large volume, against `cp` of
// the same bytes and `gzip -1 | openssl enc -aes-256-cbc` in the same run:
//
//   snapshot_bench VOLUME.pst
//
// Prints MB/s of each, the ratios, and the peak RSS of the save and load.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/scan_snapshot/snapshot_load.h"
#include "src/scan_snapshot/snapshot_save.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Quiet : public qx::AppEvents {
 public:
  void emit_to(std::string_view, std::string_view, const nlohmann::json&) override {}
};

double timed_shell(const std::string& command) {
  const auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "snapshot_bench: failed: %s\n", command.c_str());
  return std::chrono::duration<double>(Clock::now() - t).count();
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: snapshot_bench VOLUME.pst\n");
    return 2;
  }
  const fs::path volume = argv[1];
  const double mb = fs::file_size(volume) / 1e6;
  const fs::path work = fs::path(volume).parent_path() / ("qx_snapshot_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "ws");
  qx::AppHandle app = std::make_shared<Quiet>();

  // Every road reads the volume from the cache: it is read once more right
  // before each, as the machine may have dropped it meanwhile.
  auto warm = [&] { timed_shell("cat '" + volume.string() + "' > /dev/null"); };
  warm();
  const double cp_s = timed_shell("cp '" + volume.string() + "' '" + (work / "copy.pst").string() + "' && sync -f '" +
                                  (work / "copy.pst").string() + "'");
  fs::remove(work / "copy.pst");
  warm();
  const double gz_s = timed_shell("gzip -1 -c '" + volume.string() +
                                  "' | openssl enc -aes-256-cbc -pbkdf2 -pass pass:bench -out '" +
                                  (work / "peer.bin").string() + "'");
  fs::remove(work / "peer.bin");

  warm();
  double cpu = cpu_seconds();
  auto t = Clock::now();
  auto saved = qx::save_scan_snapshot(app, {{"/bench/Archive.pst", {volume}, {}, false}}, work / "bench.qxscan", {});
  const double save_s = std::chrono::duration<double>(Clock::now() - t).count();
  if (!saved) {
    std::fprintf(stderr, "snapshot_bench: %s\n", saved.error().c_str());
    return 1;
  }
  const long save_rss = peak_rss_mib();
  const double save_cpu = cpu_seconds() - cpu;
  cpu = cpu_seconds();
  t = Clock::now();
  auto loaded = qx::load_scan_snapshot(app, *saved, work / "ws", {});
  const double load_s = std::chrono::duration<double>(Clock::now() - t).count();
  if (!loaded) {
    std::fprintf(stderr, "snapshot_bench: %s\n", loaded.error().c_str());
    return 1;
  }
  const long load_rss = peak_rss_mib();
  const double load_cpu = cpu_seconds() - cpu;
  const bool same = std::system(("cmp -s '" + volume.string() + "' '" + (*loaded)[0].volumes[0].string() + "'").c_str()) == 0;
  std::printf("volume %.1f MB, snapshot %.1f MB\n", mb, fs::file_size(*saved) / 1e6);
  std::printf("cp (+sync)                  %7.2f s %8.1f MB/s\n", cp_s, mb / cp_s);
  std::printf("gzip -1 | openssl enc       %7.2f s %8.1f MB/s\n", gz_s, mb / gz_s);
  std::printf("save (fsync)                %7.2f s %8.1f MB/s  %.2fx cp  %.2fx gzip|openssl  peak RSS %ld MiB  cpu %.2f s\n",
              save_s, mb / save_s, cp_s / save_s, gz_s / save_s, save_rss, save_cpu);
  std::printf("load (verify + restore)     %7.2f s %8.1f MB/s  %.2fx cp  %.2fx gzip|openssl  peak RSS %ld MiB  cpu %.2f s  %s\n",
              load_s, mb / load_s, cp_s / load_s, gz_s / load_s, load_rss, load_cpu,
              same ? "restored volume identical" : "MISMATCH");
  fs::remove_all(work);
  return 0;
}

// Runs one recovery from the command line and prints its summary as JSON:
//   recover_pst SOURCE OUTPUT.pst [--deep] [--split BYTES] [-v]
// -v prints each progress event with the seconds since the start and the
// resident size (now/peak). QX_BBT_SPILL_BYTES=N moves the block index to
// its spill file past N bytes (default 16 MiB): N small takes the spilled
// path on any archive. QX_BBT_CACHE_BYTES=N sets the spilled index's page
// cache (default 4 MiB). QX_NBT_SPILL_BYTES and QX_NBT_CACHE_BYTES do the
// same for the node index.
// Used by the recovery benchmarks and by hand on damaged files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/ndb/btree.h"
#include "engine/pst_recovery/recovered_pst_writer.h"

namespace {

// "VmRSS/VmHWM" of this process in MiB, for the verbose progress lines.
std::string resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line, rss = "?", hwm = "?";
  while (std::getline(status, line)) {
    auto value = [&] { return std::to_string(std::stoull(line.substr(line.find(':') + 1)) / 1024); };
    if (line.rfind("VmRSS:", 0) == 0) rss = value();
    if (line.rfind("VmHWM:", 0) == 0) hwm = value();
  }
  return rss + "/" + hwm + " MiB";
}

// An index's spill bound and page cache from the environment, where set.
template <typename Entry>
void set_spill_defaults(const char* bound_variable, const char* cache_variable) {
  const char* bound = std::getenv(bound_variable);
  const char* cache = std::getenv(cache_variable);
  qx::IndexSpill<Entry>::set_defaults(bound ? std::stoull(bound) : qx::IndexSpill<Entry>::default_memory_bytes(),
                                      cache ? std::stoull(cache) : qx::IndexSpill<Entry>::default_cache_bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: recover_pst SOURCE OUTPUT.pst [--deep] [--split BYTES]\n");
    return 2;
  }
  bool deep = false;
  std::uint64_t split = 0;
  bool verbose = false;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deep") == 0) deep = true;
    else if (std::strcmp(argv[i], "--split") == 0 && i + 1 < argc) split = std::stoull(argv[++i]);
    else if (std::strcmp(argv[i], "-v") == 0) verbose = true;
  }
  set_spill_defaults<qx::BbtEntry>("QX_BBT_SPILL_BYTES", "QX_BBT_CACHE_BYTES");
  set_spill_defaults<qx::NbtEntry>("QX_NBT_SPILL_BYTES", "QX_NBT_CACHE_BYTES");
  const std::filesystem::path output(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  auto progress = [&](const qx::RecoveryProgressEvent& e) {
    if (verbose)
      std::fprintf(stderr, "%7.3f s %3u%% [%s] %s | %s\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), e.percentage,
                   resident_mib().c_str(), e.phase.c_str(), e.detail.c_str());
  };
  auto result = qx::finalize_recovered_pst(argv[1], output, output.parent_path().string(), split, deep, progress,
                                           [] { return false; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::printf("%s\n", nlohmann::json{{"error", result.error()}, {"seconds", seconds}}.dump().c_str());
    return 1;
  }
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& v : result->volumes) volumes.push_back(v.string());
  const auto& s = result->summary;
  nlohmann::json out = {{"text", s.text},           {"warnings", s.warnings},     {"items", s.items},
                        {"folders", s.folders},     {"deleted", s.deleted_items}, {"volumes", volumes},
                        {"seconds", seconds},
                        {"flags",
                         {{"header_damaged", s.flags.header_damaged},
                          {"layout_detected", s.flags.layout_detected},
                          {"node_tree_rebuilt", s.flags.node_tree_rebuilt},
                          {"block_tree_rebuilt", s.flags.block_tree_rebuilt},
                          {"blocks_carved", s.flags.blocks_carved},
                          {"index_spilled", s.flags.index_spilled},
                          {"lost_and_found", s.flags.lost_and_found}}}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Loading scan snapshots: the whole file is authenticated before anything
// is decrypted, then its volumes are restored into the recovery workspace
// as new private files, each guarded against workspace clean-ups until the
// session has registered it. A failed or cancelled load leaves no file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/engine_dispatch/engine_log.h"
#include "src/recovery/recovery_outputs.h"
#include "src/scan_snapshot/snapshot_format.h"

namespace qx {

struct LoadedScanEntry {
  std::string archive_key;  // originalPath, else "<snapshot>::<position>"
  std::string scan_mode;    // "deep" or "fast"
  std::vector<std::filesystem::path> volumes;
  std::map<std::string, bool> read_overrides;
  bool deep = false;
  // Holds each volume against clean-ups until it is registered.
  std::vector<std::shared_ptr<ActiveOutput>> guards;
};

// Creates the folder and checks that it has room for `total` bytes and a
// 128 MiB margin.
ScanResult<std::filesystem::path> prepare_scan_cache_folder(const std::filesystem::path& folder, std::uint64_t total);

ScanResult<std::vector<LoadedScanEntry>> load_scan_snapshot(const AppHandle& app, const std::filesystem::path& snapshot,
                                                            const std::filesystem::path& workspace,
                                                            const std::function<bool()>& cancelled);

}  // namespace qx

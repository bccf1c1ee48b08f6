// Saving scan snapshots: the recovered volumes of scanned archives, their
// scan modes and read flags, sealed into one .qxscan file written under
// "<destination>.part" and renamed onto the destination once complete.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/engine_dispatch/engine_log.h"
#include "src/recovery/session_cache.h"
#include "src/scan_snapshot/snapshot_format.h"

namespace qx {

// The trimmed text, with ".qxscan" appended unless it already ends so
// (ASCII case ignored).
std::filesystem::path ensure_qxscan_extension(std::string_view path);

// Sends {"type": "scan_snapshot_progress", "operation", "percentage"}.
void send_snapshot_progress(const AppHandle& app, std::string_view operation, int percentage);

// Writes the snapshot; answers the destination or an error text. Each
// volume must keep its size and last-write time until it has been read.
ScanResult<std::filesystem::path> save_scan_snapshot(const AppHandle& app, const std::vector<ScanSessionRecord>& sessions,
                                                     const std::filesystem::path& destination,
                                                     const std::function<bool()>& cancelled);

// Deletes each file, ignoring failures.
void remove_files(const std::vector<std::filesystem::path>& files);

}  // namespace qx

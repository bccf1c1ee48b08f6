// Recovery jobs: turning a damaged (or healthy) archive into new PST volumes
// in the recovery workspace, with their engine-log lines. The opening of
// archives calls them through this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx {

struct ArchiveSessionState;

// Most bytes per output volume; every caller passes this.
inline constexpr std::uint64_t kRecoveryVolumeSizeLimit = 48'318'382'080;

inline std::string_view scan_mode_text(bool deep) { return deep ? "deep" : "fast"; }
inline std::string_view scan_mode_label(bool deep) { return deep ? "Deep Scan" : "Fast Scan"; }

using RecoveryOutcome = std::expected<std::vector<std::filesystem::path>, std::string>;

// Runs one recovery to its end on the calling thread: announces it, checks
// the workspace and its free space, writes the volumes and answers their
// paths in order (possibly none), or an error text after its own error
// lines. A cancelled token ends it with "Recovery cancelled by user".
RecoveryOutcome run_recovery_job(bool deep, const std::filesystem::path& source,
                                 const std::optional<std::filesystem::path>& workspace, std::uint64_t volume_size_limit,
                                 const AppHandle& app, const std::optional<CancellationToken>& token);

// False while the recovery engine is not part of the build: opens then read
// archives flagged corrupt directly instead of failing every one of them.
bool recovery_engine_available();

// The file that holds the source's messages: its recorded first recovered
// volume when that file exists; else, with `force` clear, the source path
// itself; else a new recovery, whose volumes are recorded for the source.
// Blocking.
std::expected<std::filesystem::path, std::string> recover_to_volumes(
    ArchiveSessionState& state, const std::string& source, bool force, bool deep, const AppHandle& app,
    const std::optional<CancellationToken>& token = std::nullopt);

// The first volume's path for a source: in the workspace root, the source's
// stem with every character but ASCII letters, digits and "-" made "_"
// (blank or not UTF-8: "recovered"), "_", the 64-bit FNV-1a hash of the
// path text in 16 hexadecimal digits, ".pst". One archive path always maps
// to one name; while another process still reads the volumes there, a job
// writes "<name>_2.pst" (then _3, ...) instead.
std::filesystem::path recovery_output_base(const std::filesystem::path& workspace_root,
                                           const std::filesystem::path& source);

// The error of a job whose workspace lacks room for the source plus 128 MiB:
// "Your drive is full at '<workspace folder>'. Please clear some space to
// save temporary scan data."
std::string disk_full_text(const std::filesystem::path& workspace_root);

// Sends the error end of a job: the status line and the recovery_error
// payload. Returns `error`.
std::string recovery_error_end(const AppHandle& app, std::string_view path_text, bool deep, std::string error);

}  // namespace qx

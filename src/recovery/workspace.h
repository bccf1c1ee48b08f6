// The recovery workspace: the folder in which recoveries write their volumes
// and temporary files (by default `.qx_pst_cache` in the temporary folder, or
// the folder the user chose), its free space, and its clean-up.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/recovery/session_state.h"

namespace qx {

// {"customPath", "activePath", "isCustom", "freeBytes"}. Never fails.
nlohmann::json get_recovery_workspace_info(ArchiveSessionState& state);

// Makes `path` (trimmed; absent or blank: the default) the workspace,
// creating the folder and remembering the choice in recovery_workspace.txt.
// Answers the new info, or an error text with the state unchanged.
std::expected<nlohmann::json, std::string> set_recovery_workspace_path(ArchiveSessionState& state,
                                                                      const std::optional<std::string>& path);

// Deletes the workspace's leftover recovery folders and unprotected volumes
// ({"success", "filesRemoved", "bytesFreed"}); `prompt` selects the start-up
// mode (any .pst age) over the routine mode run before a recovery. Never
// fails.
// A recovery in progress keeps its output volumes and the index and spill
// folders of its workspace root: nothing of a root with a running recovery
// is swept.
nlohmann::json cleanup_recovery_workspace_files(ArchiveSessionState& state, bool prompt);

// The engine command remove-pst: forgets the archive (its cached stores,
// index builds and recovered volumes) and deletes those volumes with their
// ".lease" files, in whatever workspace they lie; never the archive itself,
// never the output of a recovery in progress and never volumes another
// process still uses. Never fails.
nlohmann::json remove_pst_command(ArchiveSessionState& state, const std::string& archive_path);

// Removes a temporary workspace folder at shutdown, except what a recovery
// still running (in this process or another) or another process's
// recovered volumes need.
void remove_workspace_folder(const std::filesystem::path& root);

// Total size of the files below a folder; links are counted, not followed.
std::uint64_t directory_size(const std::filesystem::path& folder);

// The temporary folder of this user: $TMPDIR when it names a folder, else a
// private folder /tmp/qx-<uid> checked to be ours (owner-only access), else
// one in the user's cache folder. Never a fixed name shared by all users.
std::filesystem::path user_temp_dir();

}  // namespace qx

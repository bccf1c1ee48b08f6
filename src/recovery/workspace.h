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
nlohmann::json cleanup_recovery_workspace_files(ArchiveSessionState& state, bool prompt);

}  // namespace qx

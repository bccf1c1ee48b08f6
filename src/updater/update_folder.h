// The update folder: a private folder in the user's cache that holds the
// package of the offered version and its partial download, nothing else.
//
//   $XDG_CACHE_HOME/Korvane/Ferrowind/qx_vantrel_pst_ost_recovery_update
//   (~/.cache when XDG_CACHE_HOME is unset or not absolute)
//
// The folder is created 0700 and used only while it is a real folder (not a
// symbolic link) owned by this user and closed to everyone else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/updater/update_version.h"

namespace qx::updater {

inline constexpr std::string_view kUpdateFolderName = "qx_vantrel_pst_ost_recovery_update";

// Fails only when no cache folder can be found (no HOME).
Outcome<std::filesystem::path> update_dir();

// Why `folder` may not be used (empty text: it may).
std::string update_dir_refusal(const std::filesystem::path& folder);

// Creates the folder with its missing parents and checks it; the error is
// the cause.
Outcome<std::filesystem::path> prepare_update_dir();

// Deletes the folder with everything in it; errors are ignored.
void clear_update_dir();

// Deletes every entry of `folder` except the two names (exact comparison);
// errors of single deletions are ignored.
Outcome<void> prune_update_dir(const std::filesystem::path& folder, std::string_view keep1, std::string_view keep2);

// The path as a text for the page (invalid UTF-8 becomes U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace qx::updater

// Per-user folders and the settings files kept in them.
//
// The application-data folder is LOCALAPPDATA when it is set (as on the
// original platform); otherwise $XDG_DATA_HOME, or ~/.local/share when that is
// unset or not absolute. Settings live in its sub-folder Korvane/Ferrowind.
// Nothing is ever kept under a fixed name in a shared temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

// Resolved from the environment on every call. Fails only when neither
// variable is usable and the user's home folder cannot be found.
Result<std::filesystem::path> local_app_data_dir();

// <application data>/Korvane/Ferrowind (not created).
Result<std::filesystem::path> settings_dir();

// The two settings files.
Result<std::filesystem::path> workspace_setting_path();  // recovery_workspace.txt
Result<std::filesystem::path> read_overrides_path();     // read_overrides.json

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so a crash leaves either the old or the new content,
// never a half-written file. Creates missing parent folders.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace qx

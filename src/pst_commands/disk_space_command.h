// The engine command check-disk-space and the Thunderbird profile record.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

// Free and total space of the file system that will receive `path` (the
// request's SavePath). A path that does not exist yet is probed at its
// nearest existing ancestor (or the working folder). Answers {"success",
// "available_bytes", "total_bytes", "drive_name" (the mount point),
// "path_checked"} or {"error": system text}.
nlohmann::json check_disk_space_command(std::string_view path_text);

// Appends {"name", "path"} for one profiles.ini section; nothing when the
// name or the path value is empty. A relative Path value is joined to the
// folder holding profiles.ini as it stands ("/" separators kept).
void push_thunderbird_profile(const std::filesystem::path& profiles_folder, std::string_view name,
                              std::string_view path_value, bool relative, nlohmann::json& list);

}  // namespace qx

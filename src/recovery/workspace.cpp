/*
 * Reports and changes the folder recoveries work in. A change is checked on disk, then stored in
 * the setting file, and only then published in the session state, so a failure on the way leaves
 * the state as it was. Both functions hold the session lock just for the copy in or out, not
 * during disk work.
 */
#include "src/recovery/workspace.h"

#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"
#include "src/recovery/disk_space.h"
#include "src/recovery/path_text.h"
#include "src/recovery/session_cache.h"

namespace qx {

nlohmann::json get_recovery_workspace_info(ArchiveSessionState& state) {
  std::optional<std::filesystem::path> custom;
  {
    SessionLock lock(state);
    if (!lock.poisoned()) custom = state.custom_workspace;
  }
  const std::filesystem::path active = custom ? *custom : default_workspace_root();
  // A workspace that does not exist yet has no free space to query, so the temporary folder is
  // asked instead.
  const std::filesystem::path probe = has_metadata(active) ? active : user_temp_dir();
  auto space = query_disk_space(probe);
  return {{"customPath", custom ? lossy_path_text(*custom) : std::string()},
          {"activePath", lossy_path_text(active)},
          {"isCustom", custom.has_value()},
          {"freeBytes", space ? space->available : 0}};
}

std::expected<nlohmann::json, std::string> set_recovery_workspace_path(ArchiveSessionState& state,
                                                                      const std::optional<std::string>& path) {
  std::optional<std::filesystem::path> chosen;
  if (path && !is_blank_text(*path)) {
    chosen = std::filesystem::path(std::string(trim_text(*path)));
    std::error_code ec;
    std::filesystem::create_directories(*chosen, ec);
    // An error from create_directories is forgiven when the folder is there anyway.
    if (ec && !std::filesystem::is_directory(*chosen)) {
      return std::unexpected("Cannot use workspace folder '" + lossy_path_text(*chosen) + "': " + ec.message());
    }
  }
  auto setting = workspace_setting_path();
  if (!setting) return std::unexpected("Failed to store workspace setting: " + setting.error().detail());
  if (!chosen) {
    std::error_code ec;
    // No setting file means the default workspace, so going back to it deletes the file.
    if (has_metadata(*setting)) std::filesystem::remove(*setting, ec);
  } else if (auto written = write_file_atomic(*setting, lossy_path_text(*chosen)); !written) {
    return std::unexpected("Failed to write workspace setting: " + written.error().detail());
  }
  {
    SessionLock lock(state);
    if (!lock.poisoned()) state.custom_workspace = chosen;
  }
  return get_recovery_workspace_info(state);
}

}  // namespace qx

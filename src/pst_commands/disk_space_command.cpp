#include "src/pst_commands/disk_space_command.h"

#include <string>

#include "src/recovery/disk_space.h"
#include "src/recovery/path_text.h"
#include "engine/common/text_util.h"

namespace qx {

nlohmann::json check_disk_space_command(std::string_view path_text) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::current_path(ec);
  if (ec || base.empty()) base = ".";

  std::string_view trimmed = trim_text(path_text);
  const std::filesystem::path requested = trimmed.empty() ? base : std::filesystem::path(std::string(trimmed));

  std::filesystem::path probe = requested;
  while (true) {
    if (has_metadata(probe)) break;
    std::filesystem::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) {
      probe = base;
      break;
    }
    probe = parent;
  }

  auto space = query_disk_space(probe);
  if (!space) return {{"error", space.error().detail()}};
  std::uint64_t total = space->total;
  if (auto again = query_disk_space(probe)) total = again->total;

  return {{"success", true},
          {"available_bytes", space->available},
          {"total_bytes", total},
          {"drive_name", lossy_path_text(mount_point_of(probe))},
          {"path_checked", lossy_path_text(requested)}};
}

void push_thunderbird_profile(const std::filesystem::path& profiles_folder, std::string_view name,
                              std::string_view path_value, bool relative, nlohmann::json& list) {
  if (name.empty() || path_value.empty()) return;
  std::filesystem::path path = relative ? profiles_folder / std::string(path_value) : std::filesystem::path(std::string(path_value));
  list.push_back({{"name", std::string(name)}, {"path", lossy_path_text(path)}});
}

}  // namespace qx

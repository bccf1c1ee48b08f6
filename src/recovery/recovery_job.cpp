#include "src/recovery/recovery_job.h"

#include "src/recovery/path_text.h"
#include "src/recovery/session_state.h"

namespace qx {

std::string recovery_error_end(const AppHandle& app, std::string_view path_text, bool deep, std::string error) {
  emit_status(app, "[PST Recovery Error - " + std::string(scan_mode_label(deep)) + "] " + error);
  emit_progress_json(app, {{"type", "recovery_error"},
                           {"pstPath", std::string(path_text)},
                           {"scanMode", std::string(scan_mode_text(deep))},
                           {"scanModeLabel", std::string(scan_mode_label(deep))},
                           {"error", error}});
  return error;
}

std::expected<std::filesystem::path, std::string> recover_to_volumes(ArchiveSessionState& state,
                                                                     const std::string& source, bool force, bool deep,
                                                                     const AppHandle& app,
                                                                     const std::optional<CancellationToken>& token) {
  std::optional<std::filesystem::path> workspace;
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      auto it = state.recovered_primary_volume.find(source);
      if (it != state.recovered_primary_volume.end() && has_metadata(it->second)) return it->second;
      workspace = state.custom_workspace;
    }
  }
  if (!force) return std::filesystem::path(source);
  RecoveryOutcome volumes =
      run_recovery_job(deep, std::filesystem::path(source), workspace, kRecoveryVolumeSizeLimit, app, token);
  if (!volumes) return std::unexpected(volumes.error());
  if (volumes->empty()) return std::unexpected(std::string("Recovery completed with no output PST volume"));
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      state.recovered_primary_volume[source] = volumes->front();
      state.recovered_volumes[source] = *volumes;
      state.scan_modes[source] = deep ? 1 : 0;
    }
  }
  return volumes->front();
}

}  // namespace qx

#include "src/recovery/recovery_job.h"

#include <cstdio>

#include "engine/common/text_util.h"
#include "engine/pst_recovery/recovered_pst_writer.h"
#include "src/recovery/disk_space.h"
#include "src/recovery/index_build.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_outputs.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/session_state.h"
#include "src/recovery/workspace.h"

namespace qx {

namespace {

constexpr std::uint64_t kFreeSpaceMargin = 134'217'728;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::filesystem::path recovery_output_base(const std::filesystem::path& workspace_root,
                                           const std::filesystem::path& source) {
  std::string stem = source.stem().string();
  if (stem.empty() || !is_valid_utf8(stem) || is_blank_text(stem)) stem = "recovered";
  std::string safe;
  std::size_t pos = 0;
  while (pos < stem.size()) {
    const char32_t c = utf8_next(stem, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    safe.push_back(keep ? static_cast<char>(c) : '_');
  }
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(lossy_path_text(source))));
  return workspace_root / (safe + "_" + hash + ".pst");
}

std::string disk_full_text(const std::filesystem::path& root) {
  // The front end knows this error by "drive is full" (it reopens the
  // import dialog); the folder is named instead of a drive letter.
  return "Your drive is full at '" + lossy_path_text(root) +
         "'. Please clear some space to save temporary scan data.";
}

bool recovery_engine_available() { return true; }

RecoveryOutcome run_recovery_job(bool deep, const std::filesystem::path& source,
                                 const std::optional<std::filesystem::path>& workspace, std::uint64_t volume_size_limit,
                                 const AppHandle& app, const std::optional<CancellationToken>& token) {
  const std::string cancelled_text = "Recovery cancelled by user";
  if (token && token->is_cancelled()) return std::unexpected(cancelled_text);
  const std::string path_text = lossy_path_text(source);
  const std::string mode_text(scan_mode_text(deep));
  const std::string mode_label(scan_mode_label(deep));
  std::string display_name = source.filename().string();
  if (display_name.empty() || !is_valid_utf8(display_name)) display_name = path_text;
  const std::filesystem::path root = workspace ? *workspace : default_workspace_root();
  auto error_end = [&](std::string error) -> RecoveryOutcome {
    return std::unexpected(recovery_error_end(app, path_text, deep, std::move(error)));
  };

  emit_status(app, "[PST Recovery - " + mode_label + "] Starting " + mode_label + " for '" + display_name + "'...");
  auto send_progress = [app, path_text, mode_text, mode_label](const RecoveryProgressEvent& event) {
    emit_progress_json(app, {{"type", "recovery_progress"},
                             {"pstPath", path_text},
                             {"scanMode", mode_text},
                             {"scanModeLabel", mode_label},
                             {"percentage", event.percentage},
                             {"phase", event.phase},
                             {"folder", event.folder},
                             {"recovered", event.items},
                             {"deleted", event.deleted_items},
                             {"foldersScanned", event.folders}});
  };
  RecoveryProgressEvent first;
  first.phase = "Initializing " + mode_label + " Forensic Engine...";
  first.percentage = 2;
  send_progress(first);

  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec && !std::filesystem::is_directory(root)) return error_end("Failed to prepare temporary recovery folder: " + ec.message());

  std::uint64_t required = kFreeSpaceMargin;
  const std::uintmax_t size = std::filesystem::file_size(source, ec);
  if (!ec) required = size > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : size + kFreeSpaceMargin;
  if (auto space = query_disk_space(root); space && space->available < required) return error_end(disk_full_text(root));

  const std::filesystem::path base = recovery_output_base(root, source);
  std::filesystem::path output = base;
  auto cancel = [token] { return token && token->is_cancelled(); };
  // One recovery at a time writes a given output; a second one for the
  // same archive waits for the first.
  auto held = ActiveOutput::acquire(output, cancel);
  // Volumes that another process (a second instance sharing the workspace)
  // still reads are never rewritten under it: this recovery writes beside
  // them under the next free name.
  for (unsigned n = 2; held && output_leased_elsewhere(output); ++n) {
    held.reset();
    output = base.parent_path() / (base.stem().string() + "_" + std::to_string(n) + base.extension().string());
    if (auto next = ActiveOutput::acquire(output, cancel)) held.emplace(std::move(*next));
  }
  if (!held) return error_end(cancelled_text);
  // The volumes about to be rewritten take their search indexes with them.
  remove_search_index_of(output);
  {
    std::error_code ec;
    const std::string prefix = output.stem().string() + "_part_";
    for (auto it = std::filesystem::directory_iterator(output.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) remove_search_index_of(it->path());
  }
  auto result = finalize_recovered_pst(source.native(), output, lossy_path_text(root), volume_size_limit, deep,
                                       send_progress, cancel);
  if (!result) return error_end(result.error());
  lease_output(std::move(*held));

  const RecoverySummary& summary = result->summary;
  const std::size_t volume_count = result->volumes.size();
  emit_status(app, "[PST Recovery Complete - " + mode_label + "] Restored " + std::to_string(summary.items) + " items (" +
                       std::to_string(summary.deleted_items) + " deleted/slack) across " +
                       std::to_string(summary.folders) + " folders into " + std::to_string(volume_count) +
                       " PST volume(s).");
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& volume : result->volumes) parts.push_back(lossy_path_text(volume));
  emit_progress_json(app, {{"type", "recovery_complete"},
                           {"pstPath", path_text},
                           {"scanMode", mode_text},
                           {"scanModeLabel", mode_label},
                           {"recoveredParts", parts},
                           {"itemsRecovered", summary.items},
                           {"deletedItemsRecovered", summary.deleted_items},
                           {"foldersFound", summary.folders}});
  return std::move(result->volumes);
}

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

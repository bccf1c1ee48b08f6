/*
 * Implements the two commands that write scanned archives to a .qxscan file and bring them back.
 * Saving gathers one session record per archive and hands copies to a job on the blocking pool,
 * which writes the file. Loading restores the volumes into the active workspace in such a job,
 * registers each archive under its original key, then streams its folder tree through the ordinary
 * listing command. A cancellation between or during these listings takes back the registrations
 * and files of the whole load. Refusals are answered as a JSON object with an "error" member.
 */
#include "src/scan_snapshot/snapshot_commands.h"

#include <sys/stat.h>

#include "engine/common/export_filters.h"
#include "engine/common/text_util.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/pst_commands/commands.h"
#include "src/recovery/index_build.h"
#include "src/recovery/path_text.h"
#include "src/recovery/session_cache.h"
#include "src/scan_snapshot/snapshot_load.h"
#include "src/scan_snapshot/snapshot_save.h"

namespace qx {
namespace {

using json = nlohmann::json;

json error_reply(std::string text) { return {{"error", std::move(text)}}; }

// Returns a copy made under the session lock, so the caller can go on using the path once the lock
// is gone. A poisoned lock counts like an unset custom workspace: both give the default root.
std::filesystem::path active_workspace(ArchiveSessionState& state) {
  SessionLock lock(state);
  if (!lock.poisoned() && state.custom_workspace) return *state.custom_workspace;
  return default_workspace_root();
}

// Takes back what a load registered: the archive's recorded volumes, scan
// mode and open copies, with their index builds.
void unregister_loaded(ArchiveSessionState& state, const std::string& key,
                       const std::vector<std::filesystem::path>& volumes) {
  SessionLock lock(state);
  if (lock.poisoned()) return;
  auto primary = state.recovered_primary_volume.find(key);
  // The entry goes only while it still names the first volume of this load; one that was since
  // replaced stays. The volume list must not be empty here, because front() is read.
  if (primary != state.recovered_primary_volume.end() && primary->second == volumes.front())
    state.recovered_primary_volume.erase(primary);
  auto list = state.recovered_volumes.find(key);
  // The scan mode shares the fate of the volume list: both go only if the list is exactly the one
  // this load recorded.
  if (list != state.recovered_volumes.end() && list->second == volumes) {
    state.recovered_volumes.erase(list);
    state.scan_modes.erase(key);
  }
  // A store can be open under the archive key or under a volume's own path, since later parts are
  // listed by path. An archive with two volumes therefore gives three keys to clear.
  std::vector<std::string> keys{key};
  for (const auto& v : volumes) keys.push_back(lossy_path_text(v));
  for (const auto& k : keys) {
    cancel_index_build(state, k);
    state.open_stores.erase(k);
  }
}

}  // namespace

asio::awaitable<json> save_scan_info_command(std::string save_path, std::string query, std::string pst_path,
                                             std::optional<CancellationToken> token, EngineState& engine,
                                             const ProgressReporter& reporter) {
  if (is_blank_text(save_path)) co_return error_reply("Destination .qxscan path is required.");
  const ExportFilters options = ExportFilters::from_query(query);
  std::vector<std::string> archives;
  // A non-empty list in the query wins, and pst_path is then not even checked for being blank.
  if (options.pst_paths && !options.pst_paths->empty()) {
    archives = *options.pst_paths;
  } else {
    if (is_blank_text(pst_path)) co_return error_reply("No scanned PST/OST archive is loaded.");
    archives = {pst_path};
  }
  // All records are collected before the job starts, so one archive without a session ends the
  // command before any file is created.
  std::vector<ScanSessionRecord> sessions;
  for (const auto& archive : archives) {
    auto session = find_scan_session(*engine.session_state, archive);
    if (!session) co_return error_reply(session.error());
    sessions.push_back(std::move(*session));
  }
  const std::filesystem::path destination = ensure_qxscan_extension(save_path);
  const AppHandle app = reporter.app();
  // Captures copies, since the job runs on a pool thread while this coroutine is suspended.
  // Without a token the cancel check always answers no.
  auto job = [app, sessions, destination, token] {
    return save_scan_snapshot(app, sessions, destination, [token] { return token && token->is_cancelled(); });
  };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  // Two layers of failure: the outer one means the task itself failed, the inner one is the save's
  // own refusal, whose text is passed on unchanged.
  if (!outcome) co_return error_reply("Save scan task failed: " + outcome.error());
  if (!*outcome) co_return error_reply(outcome->error());
  co_return json{{"success", true}, {"path", lossy_path_text(**outcome)}};
}

asio::awaitable<json> load_scan_info_command(std::string pst_path, std::optional<CancellationToken> token,
                                             EngineState& engine, const ProgressReporter& reporter) {
  const std::string path_text(trim_text(pst_path));
  if (path_text.empty()) co_return error_reply("Please select a .qxscan file.");
  const std::filesystem::path snapshot(path_text);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted, while a folder gets the same
  // answer as a missing path.
  if (::stat(snapshot.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    co_return error_reply("Selected .qxscan file does not exist.");

  ArchiveSessionState& state = *engine.session_state;
  const std::filesystem::path workspace = active_workspace(state);
  const AppHandle app = reporter.app();
  auto job = [app, snapshot, workspace, token] {
    return load_scan_snapshot(app, snapshot, workspace, [token] { return token && token->is_cancelled(); });
  };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  if (!outcome) co_return error_reply("Load scan task failed: " + outcome.error());
  if (!*outcome) co_return error_reply(outcome->error());
  std::vector<LoadedScanEntry> entries = std::move(**outcome);

  // Taken before duplicates are emptied below, so undo has every restored file in its list,
  // whatever happens to the entries.
  std::vector<std::filesystem::path> files;
  for (const auto& e : entries) files.insert(files.end(), e.volumes.begin(), e.volumes.end());
  // One archive given twice: the last copy wins, the earlier ones go.
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[j].archive_key == entries[i].archive_key) {
        // With keys A, B, A the first A meets the third entry: its guards and files go, and its
        // emptied volume list makes the loop below skip it. B and the last A stay.
        entries[i].guards.clear();
        remove_files(entries[i].volumes);
        entries[i].volumes.clear();
        break;
      }

  std::vector<std::pair<std::string, std::vector<std::filesystem::path>>> registered;
  // The order matters: the session first stops pointing at the volumes, then the guards are
  // released, and only then are the files deleted.
  auto undo = [&] {
    for (const auto& [key, volumes] : registered) unregister_loaded(state, key, volumes);
    for (auto& e : entries) e.guards.clear();
    remove_files(files);
  };
  json loaded = json::array();
  for (auto& entry : entries) {
    if (entry.volumes.empty()) continue;
    if (token && token->is_cancelled()) {
      undo();
      co_return error_reply("Load scan cancelled by user.");
    }
    auto restored = restore_loaded_scan(state, entry.archive_key, entry.volumes, entry.deep, entry.read_overrides);
    if (!restored) {
      undo();
      co_return error_reply(restored.error());
    }
    // Noted as soon as the restore succeeds, so that undo covers this archive too if its listing
    // is cancelled.
    registered.emplace_back(entry.archive_key, entry.volumes);
    // Listed by the original key, which now leads to the restored volume, so the folder batches
    // carry the path the user knows.
    json reply = co_await list_folders_streaming_command(entry.archive_key, token, engine, reporter,
                                                         entry.deep ? ScanMode::Deep : ScanMode::Fast, true);
    if (reply.is_object() && reply.contains("error")) {
      // A cancellation seen while streaming undoes the whole load.
      if (token && token->is_cancelled()) {
        undo();
        co_return error_reply("Load scan cancelled by user.");
      }
      co_return reply;
    }
    // Part 0 was listed through the archive key above. The other parts are listed under their
    // restored paths, and their replies are dropped, so a part that cannot be listed does not fail
    // the load.
    for (std::size_t p = 1; p < entry.volumes.size(); ++p)
      (void)co_await list_folders_streaming_command(entry.volumes[p].string(), token, engine, reporter, std::nullopt,
                                                    false);
    json extra = json::array();
    for (std::size_t p = 1; p < entry.volumes.size(); ++p) extra.push_back(lossy_path_text(entry.volumes[p]));
    // A key that ends in a slash has an empty filename(); the whole key then serves as the name.
    std::string name = lossy_path_text(std::filesystem::path(entry.archive_key).filename());
    if (name.empty()) name = entry.archive_key;
    loaded.push_back({{"pstPath", entry.archive_key}, {"name", name}, {"scanMode", entry.scan_mode},
                      {"extraParts", std::move(extra)}});
  }
  // Registered volumes are the session's now; other processes' clean-ups
  // see them leased.
  for (auto& entry : entries)
    for (auto& guard : entry.guards)
      if (guard.use_count() == 1) lease_output(std::move(*guard));
  co_return json{{"success", true}, {"loadedFiles", std::move(loaded)}};
}

// The handlers are coroutines that hold ctx by reference, so the context must live until the
// command has finished.
void register_scan_snapshot_commands(EngineCommandRegistry& registry) {
  registry.add("save-scan-info", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await save_scan_info_command(ctx.request.SavePath, ctx.request.Query, ctx.request.PstPath, ctx.token,
                                              ctx.engine, ctx.reporter);
  });
  registry.add("load-scan-info", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await load_scan_info_command(ctx.request.PstPath, ctx.token, ctx.engine, ctx.reporter);
  });
}

}  // namespace qx

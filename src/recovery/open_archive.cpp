/*
 * Opens an archive as a shared store and falls back to recovery when the file is damaged.
 * open_pst_or_recover looks in the session cache, waits if the same path is already being opened,
 * or claims the path. It then chooses a file, opens it on the blocking pool and caches the store
 * under the path that was asked for. A failed direct open gets one recovery and one more open. No
 * SessionLock is held across a co_await.
 */
#include "src/recovery/open_archive.h"

#include "engine/common/text_util.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/recovery/index_build.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_job.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/store_access.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

constexpr std::string_view kCancelled = "Recovery cancelled by user";

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Completes when `event` fires or, when given, `token` is cancelled.
asio::awaitable<void> wait_for_event_or_cancel(OpenEvent event, std::optional<CancellationToken> token) {
  if (!token) {
    co_await event.wait_cancelled();
    co_return;
  }
  // Joins both sources in a third token: whichever fires first cancels `wake`. The result does not
  // tell which one it was, so the caller has to check its own token afterwards.
  CancellationToken wake;
  auto on_event = event.on_cancel([wake] { wake.cancel(); });
  auto on_token = token->on_cancel([wake] { wake.cancel(); });
  co_await wake.wait_cancelled();
}

LiveStoreEntry make_live_entry(std::shared_ptr<IndexedStore> store, std::string opened_path) {
  LiveStoreEntry entry;
  entry.estimated_bytes = store_estimated_bytes(*store);
  StoreSourceInfo source = store_source_info(*store);
  entry.source_bytes = source.bytes;
  entry.in_memory = source.in_memory;
  entry.opened_path = std::move(opened_path);
  // Moved last, because the size and source queries above still read through the pointer.
  entry.store = std::move(store);
  return entry;
}

CacheLimits cache_limits(const EngineState& engine) {
  return {engine.max_live_entries, engine.estimated_bytes_budget, engine.source_bytes_budget};
}

void record_recovered_volumes(ArchiveSessionState& state, const std::string& source,
                              const std::vector<std::filesystem::path>& volumes, bool deep) {
  // With a poisoned lock nothing is recorded. The caller still opens its volume, but a later
  // request cannot find it through these maps.
  SessionLock lock(state);
  if (lock.poisoned()) return;
  // Needs at least one volume, since front() of an empty vector is undefined; both callers return
  // on an empty list first.
  state.recovered_primary_volume[source] = volumes.front();
  state.recovered_volumes[source] = volumes;
  state.scan_modes[source] = deep ? 1 : 0;
}

// Runs a recovery job on the blocking pool. Without a job token (a command
// that holds no slot) the recovery runs as a side job of its own: it
// cancels no listing, no listing cancels it, and cancel_command reaches it.
// Answers the job's outcome, or the text of a task that ended abnormally
// (its error lines already sent).
struct PoolRecovery {
  RecoveryOutcome outcome;
  bool task_failed = false;  // the job's task ended abnormally
};

asio::awaitable<PoolRecovery> run_recovery_on_pool(EngineState& engine, const AppHandle& app, bool deep,
                                                      const std::string& archive_path,
                                                      std::optional<std::filesystem::path> workspace,
                                                      std::optional<CancellationToken> token) {
  std::optional<EngineJob> own_job;
  if (!token) {
    own_job = engine.side_recoveries.begin();
    token = own_job->token;
  }
  std::filesystem::path source(archive_path);
  // Captures copies, so the job on the pool thread does not depend on this coroutine's reference
  // parameters.
  auto job = [deep, source, workspace, app, token] {
    return run_recovery_job(deep, source, workspace, kRecoveryVolumeSizeLimit, app, token);
  };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  // Ended before the outcome is examined, so a task that failed does not leave its side job
  // registered.
  if (own_job) engine.side_recoveries.finish(own_job->number);
  // Two layers of failure: the outer one means that the task itself broke off, the inner one is
  // the recovery's own answer and is passed on unchanged.
  if (!outcome) {
    co_return PoolRecovery{failure(recovery_error_end(app, lossy_path_text(source), deep,
                                                      "PST recovery task join error: " + outcome.error())),
                           true};
  }
  co_return PoolRecovery{std::move(*outcome), false};
}

}  // namespace

// The session state must already be set; the pointer is not tested.
ArchiveSessionState& session_state_of(EngineState& engine) { return *engine.session_state; }

asio::awaitable<OpenStoreResult> open_pst_or_recover(std::string archive_path, std::optional<CancellationToken> token,
                                                     EngineState& engine, const ProgressReporter& reporter,
                                                     std::optional<ScanMode> scan_mode, bool is_corrupt) {
  if (is_blank_text(archive_path)) co_return failure("PstPath is required.");
  if (token && token->is_cancelled()) co_return failure(std::string(kCancelled));
  // No scan mode at all counts as not deep.
  const bool deep = scan_mode == ScanMode::Deep;
  const AppHandle& app = reporter.app();
  // This copy of the pointer lives in the coroutine frame and keeps the state alive over every
  // wait; `state` refers to the same object.
  std::shared_ptr<ArchiveSessionState> shared_state = engine.session_state;
  ArchiveSessionState& state = *shared_state;

  // Engaged in the same locked step that finds no entry for the path, so two callers cannot both
  // decide to open it.
  std::optional<PendingOpenGuard> guard;
  std::optional<std::filesystem::path> recorded_volume;
  std::optional<std::filesystem::path> workspace;
  std::uint64_t allowance = 0;

  // Look-up, repeated after every wait for another open of the same path.
  while (true) {
    // Still empty after the locked block means that this call has claimed the path. Otherwise it
    // waits and looks again: it then finds the live store or, if no entry is left, makes the claim
    // itself.
    std::optional<OpenEvent> wait_on;
    {
      SessionLock lock(state);
      if (lock.poisoned()) co_return failure("Session cache lock poisoned");

      auto entry = state.open_stores.find(archive_path);
      // A path whose open is under way is left out of the mode change below; this call waits for
      // it instead.
      const bool pending = entry != state.open_stores.end() && std::holds_alternative<PendingStoreEntry>(entry->second);
      // A listing that asks for the other scan mode of a recovered archive
      // forgets the earlier recovery (its files stay on disk).
      if (scan_mode && is_corrupt && !pending) {
        auto mode = state.scan_modes.find(archive_path);
        // Recorded mode 1 and a request that is not deep: (1 == 1) differs from false, so the
        // recovery is forgotten. Recorded mode 0 with the same request gives false on both sides
        // and keeps it.
        if (mode != state.scan_modes.end() && (mode->second == 1) != deep) {
          std::vector<std::string> keys = {archive_path};
          if (auto primary = state.recovered_primary_volume.find(archive_path);
              primary != state.recovered_primary_volume.end()) {
            // The volume's text is taken before the erase, which invalidates the iterator. The
            // store can be cached under the archive's path and under the volume's, so both keys
            // are dropped.
            keys.push_back(lossy_path_text(primary->second));
            state.recovered_primary_volume.erase(primary);
          }
          state.recovered_volumes.erase(archive_path);
          state.scan_modes.erase(mode);
          for (const auto& key : keys) {
            cancel_index_build(state, key);
            state.open_stores.erase(key);
          }
          // The old iterator may point to the entry just erased, so the path is looked up afresh.
          entry = state.open_stores.find(archive_path);
        }
      }

      if (entry != state.open_stores.end()) {
        if (auto* p = std::get_if<PendingStoreEntry>(&entry->second)) {
          wait_on = p->event;
        } else {
          auto& live = std::get<LiveStoreEntry>(entry->second);
          // The counter only grows, so a larger last_use means a more recent use.
          live.last_use = ++state.use_counter;
          co_return live.store;
        }
      } else {
        recorded_volume.reset();
        // A recorded volume counts only while its file can still be examined; if it is gone, the
        // path is treated as not yet recovered.
        if (auto primary = state.recovered_primary_volume.find(archive_path);
            primary != state.recovered_primary_volume.end() && has_metadata(primary->second)) {
          if (auto store = find_cached_store_by_path(state, lossy_path_text(primary->second))) co_return store;
          recorded_volume = primary->second;
        }
        // Fixed together with the claim. The workspace is copied, so changing the setting
        // meanwhile does not move a recovery that this call starts later.
        allowance = load_allowance(state, engine.source_bytes_budget, engine.per_archive_load_limit);
        guard.emplace(shared_state, archive_path);
        workspace = state.custom_workspace;
      }
    }
    if (!wait_on) break;
    co_await wait_for_event_or_cancel(*wait_on, token);
    if (token && token->is_cancelled()) co_return failure(std::string(kCancelled));
  }

  // The first road: a recorded volume, the file itself, or a recovery.
  std::filesystem::path to_open;
  if (recorded_volume) {
    to_open = *recorded_volume;
  } else if (!is_corrupt || !recovery_engine_available()) {
    // Without a volume from this call, the archive's own file is opened.
    auto path = recover_to_volumes(state, archive_path, /*force=*/false, deep, app);
    to_open = path ? *path : std::filesystem::path(archive_path);
  } else {
    (void)cleanup_recovery_workspace_files(state, /*prompt=*/false);
    RecoveryOutcome volumes = (co_await run_recovery_on_pool(engine, app, deep, archive_path, workspace, token)).outcome;
    if (!volumes) co_return failure(volumes.error());
    // An empty list counts as a failure, which keeps the front() calls after it valid.
    if (volumes->empty()) co_return failure("Recovery completed with no output PST volume");
    // Recorded before the volume is opened, so a later request can go straight to it even if this
    // open fails.
    record_recovered_volumes(state, archive_path, *volumes, deep);
    to_open = volumes->front();
  }

  // A volume already open under another key is shared, not opened twice.
  std::string opened_text = lossy_path_text(to_open);
  // For the archive's own path the look-up above has already found no store, so only a different
  // file is worth searching for.
  if (opened_text != archive_path) {
    std::shared_ptr<IndexedStore> existing;
    {
      SessionLock lock(state);
      if (!lock.poisoned()) {
        existing = find_cached_store_by_path(state, opened_text);
        if (existing) apply_read_overrides(state, archive_path, *existing);
      }
    }
    if (existing) {
      // Caches the same store under the requested path as well: the archive and its volume then
      // share one store, and the next request for either path finds it.
      guard->insert(make_live_entry(existing, opened_text), cache_limits(engine));
      co_return existing;
    }
  }

  // Allows at most two rounds: the first opens the chosen file, the second the volume recovered
  // from it. Once this is true, a failed open is final.
  bool after_recovery = false;
  std::optional<std::string> direct_error;
  while (true) {
    auto open_job = [to_open, allowance] { return open_archive_file(to_open, allowance); };
    auto opened = co_await run_blocking(*engine.blocking_pool, open_job);
    if (!opened) {
      co_return failure((after_recovery ? "Recovered PST index task join error: " : "PST index task join error: ") +
                        opened.error());
    }
    // The outer result says that the task ran, the inner one that the file opened, hence the
    // double dereference for the store.
    if (*opened) {
      std::shared_ptr<IndexedStore> store = std::move(**opened);
      {
        SessionLock lock(state);
        // Applied before the store enters the cache, so that others who find it there do not see
        // it without its overrides.
        if (!lock.poisoned()) apply_read_overrides(state, archive_path, *store);
      }
      guard->insert(make_live_entry(store, opened_text), cache_limits(engine));
      // Started after the store is cached and under the same key, so cancelling builds by that key
      // reaches this one.
      start_index_build(shared_state, archive_path, store, opened_text);
      co_return store;
    }
    const std::string error = opened->error().render();
    // A file reported corrupt already came from a recovery when the engine is available, be it a
    // recorded volume or a new one, so it is not recovered a second time.
    if (after_recovery || (is_corrupt && recovery_engine_available())) co_return failure(error);
    if (token && token->is_cancelled()) co_return failure(std::string(kCancelled));

    // The file did not open as it is: recover it.
    direct_error = error;
    emit_status(app, "[PST Issue] File is damaged or corrupted. Engaging " + std::string(scan_mode_label(deep)) +
                         " Forensic PST Recovery Engine...");
    (void)cleanup_recovery_workspace_files(state, /*prompt=*/false);
    PoolRecovery recovery = co_await run_recovery_on_pool(engine, app, deep, archive_path, workspace, token);
    RecoveryOutcome& volumes = recovery.outcome;
    // A broken-off task answers its text alone. A recovery that ran and failed is reported
    // together with the direct error, so that both causes are seen.
    if (!volumes && recovery.task_failed) co_return failure(volumes.error());
    if (!volumes) {
      co_return failure("Failed to open PST directly (" + *direct_error + "); forensic recovery failed: " +
                        volumes.error());
    }
    if (volumes->empty()) co_return failure("Recovery completed with no output PST volume");
    record_recovered_volumes(state, archive_path, *volumes, deep);
    to_open = volumes->front();
    // Has to follow to_open, because the cache entry and the index build of the next round carry
    // this text.
    opened_text = lossy_path_text(to_open);
    after_recovery = true;
  }
}

}  // namespace qx

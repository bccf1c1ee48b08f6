/*
 * Registers, starts and finishes background builds of search indexes. start_index_build enters a
 * stamped registration under the session lock and hands the job to the installed starter;
 * run_index_build_job builds and takes the registration out again.
 */
#include "src/recovery/index_build.h"

#include <mutex>

#include "engine/messaging/indexed.h"
#include "engine/search/index_build.h"
#include "src/recovery/session_cache.h"

namespace qx {
namespace {

std::mutex& starter_mutex() {
  static std::mutex mutex;
  return mutex;
}
IndexBuildStarter& starter() {
  static IndexBuildStarter value;
  return value;
}

}  // namespace

void set_index_build_starter(IndexBuildStarter value) {
  std::lock_guard lock(starter_mutex());
  starter() = std::move(value);
}

void start_index_build(const std::shared_ptr<ArchiveSessionState>& state, const std::string& key,
                       std::shared_ptr<IndexedStore> store, const std::string& opened_path) {
  if (!state || !store || !search_index_enabled() || !store->path) return;
  if (search_index_complete(*store, search_index_dir())) return;
  IndexBuildJob job{key, std::move(store), opened_path, CancellationToken(), state, 0};
  {
    SessionLock lock(*state);
    if (lock.poisoned()) return;
    auto it = state->index_builds.find(key);
    // A cancelled registration counts as dead even if its job is still running, and is replaced.
    if (it != state->index_builds.end() && !it->second.token.is_cancelled()) return;
    cancel_index_build(*state, key);
    job.stamp = ++state->use_counter;
    state->index_builds[key] = IndexBuildRegistration{job.token, job.stamp};
  }
  // Copied under its mutex but called with no lock held, so a starter that runs the job on the
  // spot can take the session lock.
  IndexBuildStarter run;
  {
    std::lock_guard lock(starter_mutex());
    run = starter();
  }
  if (run) run(std::move(job));
}

void run_index_build_job(const IndexBuildJob& job) {
  const CancellationToken token = job.token;
  (void)build_search_index(*job.store, [token] { return token.is_cancelled(); }, search_index_dir());
  // Locked only after the build, so a long build does not keep the session state alive.
  std::shared_ptr<ArchiveSessionState> state = job.state.lock();
  if (!state) return;
  SessionLock lock(*state);
  if (lock.poisoned()) return;
  auto it = state->index_builds.find(job.key);
  // A job with stamp 5 that finds stamp 8 leaves the newer build's entry alone.
  if (it != state->index_builds.end() && it->second.stamp == job.stamp) state->index_builds.erase(it);
}

void remove_search_index_of(const std::filesystem::path& file) {
  auto key = index_key_for_file(file);
  if (!key) return;
  const std::filesystem::path folder = search_index_dir() / *key;
  auto held = lock_index_key(*key);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace qx

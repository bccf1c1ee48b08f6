// Background search-index builds of opened archives. Each build is
// registered in the session state under the archive's cache key with its own
// token and stamp, so that evicting or removing the archive cancels it, and
// a finished job removes only its own registration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/recovery/session_state.h"

namespace qx {

// One build as handed to the background: the job reaches the session state
// only through the weak reference, so it may outlive it.
struct IndexBuildJob {
  std::string key;
  std::shared_ptr<IndexedStore> store;
  std::string opened_path;
  CancellationToken token;
  std::weak_ptr<ArchiveSessionState> state;
  std::uint64_t stamp = 0;
};

// Runs a job in the background and returns at once; set once at start-up
// (the session layer hands jobs to the blocking-task pool). Without one,
// builds are registered but nothing runs.
using IndexBuildStarter = std::function<void(IndexBuildJob job)>;
void set_index_build_starter(IndexBuildStarter starter);

// Registers and starts a build for the store under `key`, unless the index
// is switched off, the store has no file, its index is already complete or
// a live build is registered for the key. Takes the lock itself.
void start_index_build(const std::shared_ptr<ArchiveSessionState>& state, const std::string& key,
                       std::shared_ptr<IndexedStore> store, const std::string& opened_path);

// The job's body: builds (the outcome is dropped), then removes the
// registration if it is still this job's.
void run_index_build_job(const IndexBuildJob& job);

// Deletes the index folder of a file, if any; call before deleting the file
// (the folder's name depends on its size and time).
void remove_search_index_of(const std::filesystem::path& file);

}  // namespace qx

// The archive sessions of the running process: which sources were recovered
// into which PST volumes (and with which scan mode), which archives are open
// for browsing (the session cache), which search-index builds run for them,
// the recovery workspace the user chose, and the read flags the user set.
//
// One ArchiveSessionState exists per process, shared by every engine command
// through EngineState. One mutex guards all of it; it is held only for short
// in-memory work, never across a wait or a file read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/engine_dispatch/cancellation.h"

namespace qx {

struct IndexedStore;

// A wait object for an open in progress: a one-shot broadcast event. Every
// waiter wakes when the opener stores its result or gives up.
using OpenEvent = CancellationToken;

struct LiveStoreEntry {
  std::string opened_path;  // text of the PST file actually opened
  std::shared_ptr<IndexedStore> store;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t source_bytes = 0;  // memory image size, or the path text's length
  std::uint64_t last_use = 0;
  bool in_memory = false;
};

struct PendingStoreEntry {
  OpenEvent event;
};

using CachedStoreEntry = std::variant<PendingStoreEntry, LiveStoreEntry>;

struct IndexBuildRegistration {
  CancellationToken token;
  std::uint64_t stamp = 0;
};

using ReadOverrides = std::map<std::string, std::map<std::string, bool>>;

struct ArchiveSessionState {
  std::mutex mutex;
  // Set when an operation failed abnormally while holding the mutex; every
  // operation checks it and answers as its contract says.
  bool poisoned = false;

  // All below guarded by `mutex`. Source and cache keys are the archive path
  // texts exactly as the front end sent them.
  std::optional<std::filesystem::path> custom_workspace;
  std::map<std::string, std::filesystem::path> recovered_primary_volume;
  std::map<std::string, std::vector<std::filesystem::path>> recovered_volumes;
  std::map<std::string, std::uint8_t> scan_modes;  // 1 deep, 0 fast
  std::map<std::string, CachedStoreEntry> open_stores;
  std::map<std::string, IndexBuildRegistration> index_builds;
  ReadOverrides read_overrides;
  std::uint64_t use_counter = 0;
};

// Holds the state's mutex; an exception that leaves its scope marks the
// state poisoned.
class SessionLock {
 public:
  explicit SessionLock(ArchiveSessionState& state)
      : state_(&state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SessionLock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned = true;
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  bool poisoned() const { return state_->poisoned; }
  ArchiveSessionState* operator->() const { return state_; }
  ArchiveSessionState& operator*() const { return *state_; }
  void unlock() { lock_.unlock(); }

 private:
  ArchiveSessionState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The start-up constructor: the custom workspace from recovery_workspace.txt
// (trimmed; empty means none) and the read overrides from read_overrides.json
// (an object of objects of booleans; anything else starts empty and leaves
// the file as it is). Never fails.
std::shared_ptr<ArchiveSessionState> restore_workspace_settings();

// Records the flag of one message (entry id trimmed) for the archive, applies
// it to every open store of that archive, and saves the overrides file. A
// poisoned state makes this a no-op.
void set_read_override(ArchiveSessionState& state, const std::string& archive_path, const std::string& entry_id,
                       bool is_read);

// Writes the whole map as compact JSON (replacing the file atomically).
// Failures are ignored.
void save_read_overrides(const ReadOverrides& overrides);

// Applies the overrides recorded for `archive_path` to a store just opened;
// ids that do not resolve are skipped. The caller holds the lock.
void apply_read_overrides(const ArchiveSessionState& state, const std::string& archive_path, IndexedStore& store);

}  // namespace qx

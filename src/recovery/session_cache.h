// The session cache: opened archives kept in ArchiveSessionState::open_stores,
// bounded by an entry count and two byte budgets, the protocol for an open in
// progress (a pending entry other commands wait on), and the operations that
// look recovered sources up for scan snapshots, restore them from a loaded
// snapshot, and empty everything at shutdown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/recovery/session_state.h"

namespace qx {

struct CacheLimits {
  std::size_t max_live_entries = 8;
  std::uint64_t estimated_bytes_budget = 1'073'741'824;
  std::uint64_t source_bytes_budget = 268'435'456;
};

// The live store whose opened path text equals `path_text`, touching its
// last-use stamp. Counts a use either way. The caller holds the lock.
std::shared_ptr<IndexedStore> find_cached_store_by_path(ArchiveSessionState& state, const std::string& path_text);

// How many bytes the next archive may be loaded into memory: what is left of
// the source budget, at most the per-archive limit, 0 when nothing is left.
// The caller holds the lock.
std::uint64_t load_allowance(const ArchiveSessionState& state, std::uint64_t source_bytes_budget,
                             std::uint64_t per_archive_load_limit);

// Cancels and forgets the index build registered under `key`. Caller holds the lock.
void cancel_index_build(ArchiveSessionState& state, const std::string& key);
void cancel_all_index_builds(ArchiveSessionState& state);

// Held by the task that opens a key. Releasing it while armed (the open
// failed or was abandoned) removes its pending entry, if still its own, and
// wakes the waiters.
class PendingOpenGuard {
 public:
  // Inserts the pending entry under `key`; the caller holds the lock.
  PendingOpenGuard(std::shared_ptr<ArchiveSessionState> state, std::string key);
  ~PendingOpenGuard();
  PendingOpenGuard(PendingOpenGuard&&) noexcept;
  PendingOpenGuard& operator=(PendingOpenGuard&&) = delete;
  PendingOpenGuard(const PendingOpenGuard&) = delete;

  const std::string& key() const { return key_; }
  const OpenEvent& event() const { return event_; }

  // Stores `entry` live under the key (replacing whatever is there), evicts
  // over the limits (never the new entry; cancelling victims' index builds)
  // and wakes the waiters. A poisoned state stores nothing but still wakes.
  void insert(LiveStoreEntry entry, const CacheLimits& limits);

 private:
  void release();

  std::shared_ptr<ArchiveSessionState> state_;
  std::string key_;
  OpenEvent event_;
  bool armed_ = true;
};

// What scan-snapshot saving needs of a source.
struct ScanSessionRecord {
  std::string source;
  std::vector<std::filesystem::path> volumes;  // existing files only, in order
  std::map<std::string, bool> read_overrides;
  bool deep = false;
};

std::expected<ScanSessionRecord, std::string> find_scan_session(ArchiveSessionState& state, const std::string& source);

std::expected<void, std::string> restore_loaded_scan(ArchiveSessionState& state, const std::string& source,
                                                     const std::vector<std::filesystem::path>& volumes, bool deep,
                                                     const std::map<std::string, bool>& overrides);

// Shutdown: cancels every index build, deletes every recorded volume
// wherever it lies, empties the cache, and removes the two temporary
// folders of the default workspace.
void drop_scan_session_cache(ArchiveSessionState& state);

// Keeps, in order, the paths whose metadata can be read.
void retain_existing_paths(std::vector<std::filesystem::path>& paths);

// `.qx_pst_cache` and `qx_pst_recovered` in the system temporary folder.
std::filesystem::path default_workspace_root();
std::filesystem::path default_recovered_root();

}  // namespace qx

#include "src/recovery/session_cache.h"

#include <algorithm>
#include <set>

#include "src/recovery/index_build.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_outputs.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

LiveStoreEntry* live(CachedStoreEntry& entry) { return std::get_if<LiveStoreEntry>(&entry); }
const LiveStoreEntry* live(const CachedStoreEntry& entry) { return std::get_if<LiveStoreEntry>(&entry); }

void evict_over_limits(ArchiveSessionState& state, const std::string& keep_key, const CacheLimits& limits) {
  while (true) {
    std::size_t count = 0;
    std::uint64_t estimated = 0;
    std::uint64_t source = 0;
    for (const auto& [key, entry] : state.open_stores) {
      if (const LiveStoreEntry* l = live(entry)) {
        ++count;
        estimated += l->estimated_bytes;
        source += l->source_bytes;
      }
    }
    if (count < 2) return;
    const bool count_and_estimate_within = count <= limits.max_live_entries && estimated <= limits.estimated_bytes_budget;
    if (count_and_estimate_within && source <= limits.source_bytes_budget) return;

    // Only the source budget is exceeded: memory images go first.
    const bool prefer_in_memory = count_and_estimate_within;
    auto victim = state.open_stores.end();
    for (auto it = state.open_stores.begin(); it != state.open_stores.end(); ++it) {
      const LiveStoreEntry* candidate = live(it->second);
      if (candidate == nullptr || it->first == keep_key) continue;
      if (victim == state.open_stores.end()) {
        victim = it;
        continue;
      }
      const LiveStoreEntry* best = live(victim->second);
      if (prefer_in_memory && candidate->in_memory != best->in_memory) {
        if (candidate->in_memory) victim = it;
        continue;
      }
      if (candidate->last_use < best->last_use) victim = it;
    }
    if (victim == state.open_stores.end()) return;
    cancel_index_build(state, victim->first);
    state.open_stores.erase(victim);
  }
}

}  // namespace

std::filesystem::path default_workspace_root() { return user_temp_dir() / ".qx_pst_cache"; }

std::filesystem::path default_recovered_root() { return user_temp_dir() / "qx_pst_recovered"; }

std::shared_ptr<IndexedStore> find_cached_store_by_path(ArchiveSessionState& state, const std::string& path_text) {
  const std::uint64_t stamp = ++state.use_counter;
  for (auto& [key, entry] : state.open_stores) {
    if (LiveStoreEntry* l = live(entry); l != nullptr && l->opened_path == path_text) {
      l->last_use = stamp;
      return l->store;
    }
  }
  return nullptr;
}

std::uint64_t load_allowance(const ArchiveSessionState& state, std::uint64_t source_bytes_budget,
                             std::uint64_t per_archive_load_limit) {
  std::uint64_t used = 0;
  for (const auto& [key, entry] : state.open_stores) {
    if (const LiveStoreEntry* l = live(entry)) used += l->source_bytes;
  }
  if (used >= source_bytes_budget) return 0;
  return std::min(source_bytes_budget - used, per_archive_load_limit);
}

void cancel_index_build(ArchiveSessionState& state, const std::string& key) {
  auto it = state.index_builds.find(key);
  if (it == state.index_builds.end()) return;
  it->second.token.cancel();
  state.index_builds.erase(it);
}

void cancel_all_index_builds(ArchiveSessionState& state) {
  for (auto& [key, build] : state.index_builds) build.token.cancel();
  state.index_builds.clear();
}

PendingOpenGuard::PendingOpenGuard(std::shared_ptr<ArchiveSessionState> state, std::string key)
    : state_(std::move(state)), key_(std::move(key)) {
  state_->open_stores.insert_or_assign(key_, PendingStoreEntry{event_});
}

PendingOpenGuard::PendingOpenGuard(PendingOpenGuard&& other) noexcept
    : state_(std::move(other.state_)), key_(std::move(other.key_)), event_(other.event_), armed_(other.armed_) {
  other.armed_ = false;
}

PendingOpenGuard::~PendingOpenGuard() { release(); }

void PendingOpenGuard::release() {
  if (!armed_ || !state_) return;
  armed_ = false;
  {
    SessionLock lock(*state_);
    if (!lock.poisoned()) {
      auto it = state_->open_stores.find(key_);
      if (it != state_->open_stores.end()) {
        const auto* pending = std::get_if<PendingStoreEntry>(&it->second);
        if (pending != nullptr && pending->event == event_) state_->open_stores.erase(it);
      }
    }
  }
  event_.cancel();
}

void PendingOpenGuard::insert(LiveStoreEntry entry, const CacheLimits& limits) {
  armed_ = false;
  {
    SessionLock lock(*state_);
    if (!lock.poisoned()) {
      entry.last_use = ++state_->use_counter;
      state_->open_stores.insert_or_assign(key_, std::move(entry));
      evict_over_limits(*state_, key_, limits);
    }
  }
  event_.cancel();
}

void retain_existing_paths(std::vector<std::filesystem::path>& paths) {
  std::erase_if(paths, [](const std::filesystem::path& p) { return !has_metadata(p); });
}

std::expected<ScanSessionRecord, std::string> find_scan_session(ArchiveSessionState& state, const std::string& source) {
  SessionLock lock(state);
  if (lock.poisoned()) return std::unexpected(std::string("Session cache lock poisoned"));
  ScanSessionRecord record;
  record.source = source;
  if (auto it = state.scan_modes.find(source); it != state.scan_modes.end()) record.deep = it->second == 1;
  if (auto it = state.recovered_volumes.find(source); it != state.recovered_volumes.end()) record.volumes = it->second;
  if (record.volumes.empty()) {
    if (auto it = state.recovered_primary_volume.find(source); it != state.recovered_primary_volume.end()) {
      record.volumes = {it->second};
    } else if (has_metadata(source)) {
      record.volumes = {std::filesystem::path(source)};
    }
  }
  retain_existing_paths(record.volumes);
  if (record.volumes.empty()) return std::unexpected("No active scanned data found for '" + source + "'.");
  if (auto it = state.read_overrides.find(source); it != state.read_overrides.end()) record.read_overrides = it->second;
  return record;
}

std::expected<void, std::string> restore_loaded_scan(ArchiveSessionState& state, const std::string& source,
                                                     const std::vector<std::filesystem::path>& volumes, bool deep,
                                                     const std::map<std::string, bool>& overrides) {
  if (volumes.empty()) return std::unexpected(std::string("Loaded scan contains no recovered volumes."));
  SessionLock lock(state);
  if (lock.poisoned()) return std::unexpected(std::string("Session cache lock poisoned"));
  std::vector<std::string> keys = {source};
  if (auto it = state.recovered_primary_volume.find(source); it != state.recovered_primary_volume.end()) {
    keys.push_back(lossy_path_text(it->second));
    state.recovered_primary_volume.erase(it);
  }
  if (auto it = state.recovered_volumes.find(source); it != state.recovered_volumes.end()) {
    for (const auto& volume : it->second) keys.push_back(lossy_path_text(volume));
    state.recovered_volumes.erase(it);
  }
  state.scan_modes.erase(source);
  for (const auto& key : keys) {
    cancel_index_build(state, key);
    state.open_stores.erase(key);
  }
  state.recovered_primary_volume[source] = volumes.front();
  state.recovered_volumes[source] = volumes;
  state.scan_modes[source] = deep ? 1 : 0;
  if (!overrides.empty()) {
    auto& inner = state.read_overrides[source];
    for (const auto& [id, flag] : overrides) inner[id] = flag;
    save_read_overrides(state.read_overrides);
  }
  return {};
}

void drop_scan_session_cache(ArchiveSessionState& state) {
  std::vector<std::filesystem::path> volumes;
  {
    SessionLock lock(state);
    if (!lock.poisoned()) {
      cancel_all_index_builds(state);
      for (auto& [source, volume] : state.recovered_primary_volume) volumes.push_back(volume);
      for (auto& [source, list] : state.recovered_volumes) volumes.insert(volumes.end(), list.begin(), list.end());
      state.recovered_primary_volume.clear();
      state.recovered_volumes.clear();
      state.scan_modes.clear();
      state.open_stores.clear();
    }
  }
  std::set<std::filesystem::path> seen;
  for (const auto& volume : volumes) {
    if (!seen.insert(volume).second || !has_metadata(volume)) continue;
    remove_search_index_of(volume);
    std::error_code ec;
    std::filesystem::remove(volume, ec);
  }
  release_all_output_leases();
  remove_workspace_folder(default_workspace_root());
  remove_workspace_folder(default_recovered_root());
}

}  // namespace qx

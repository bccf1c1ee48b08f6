// The session-state operations that touch opened stores.
#include "src/recovery/session_state.h"
#include "engine/common/text_util.h"
#include "src/recovery/store_access.h"

namespace qx {

// Records the flag first, then pushes it into the stores already open, all under one lock. A
// poisoned lock drops the change entirely.
void set_read_override(ArchiveSessionState& state, const std::string& archive_path, const std::string& entry_id,
                       bool is_read) {
  const std::string normalized(trim_text(entry_id));
  SessionLock lock(state);
  if (lock.poisoned()) return;
  state.read_overrides[archive_path][normalized] = is_read;
  auto apply = [&](IndexedStore& store) {
    if (auto nid = store_resolve_item_key(store, entry_id)) store_set_read_flag(store, *nid, is_read);
  };
  if (auto it = state.open_stores.find(archive_path); it != state.open_stores.end()) {
    if (auto* live = std::get_if<LiveStoreEntry>(&it->second); live != nullptr && live->store) apply(*live->store);
  }
  // A store can sit under another key while its opened_path is this archive. One that matches both
  // ways gets the same flag twice, which changes nothing.
  for (auto& [key, entry] : state.open_stores) {
    if (auto* live = std::get_if<LiveStoreEntry>(&entry); live != nullptr && live->store &&
                                                           live->opened_path == archive_path) {
      apply(*live->store);
    }
  }
  save_read_overrides(state.read_overrides);
}

// Takes no lock itself, so the caller must keep read_overrides from changing during the loop.
// Entries the store cannot resolve are skipped and stay recorded.
void apply_read_overrides(const ArchiveSessionState& state, const std::string& archive_path, IndexedStore& store) {
  auto it = state.read_overrides.find(archive_path);
  if (it == state.read_overrides.end()) return;
  for (const auto& [entry_id, flag] : it->second) {
    if (auto nid = store_resolve_item_key(store, entry_id)) store_set_read_flag(store, *nid, flag);
  }
}

}  // namespace qx

/*
 * Puts free functions in front of the indexed store, so that callers of the header need only a
 * forward declaration of the type.
 */
#include "src/recovery/store_access.h"

#include "engine/messaging/indexed.h"

namespace qx {

Result<std::shared_ptr<IndexedStore>> open_archive_file(const std::filesystem::path& path,
                                                        std::uint64_t load_allowance) {
  auto store = open_indexed_store_blocking(path, load_allowance);
  if (!store) return std::unexpected(std::move(store).error());
  // The opened store is moved into shared ownership, so a holder of the pointer keeps it alive.
  return std::make_shared<IndexedStore>(std::move(*store));
}

std::uint64_t store_estimated_bytes(const IndexedStore& store) { return store.estimated_memory_bytes(); }

StoreSourceInfo store_source_info(const IndexedStore& store) {
  if (store.input.is_memory()) return {store.input.memory->capacity(), true};
  // For a file-backed store the number is the path's length, not the file's size.
  return {store.input.path.native().size(), false};
}

std::optional<std::uint32_t> store_resolve_item_key(const IndexedStore& store, std::string_view key) {
  return store.resolve_item_key(key);
}

void store_set_read_flag(IndexedStore& store, std::uint32_t nid, bool is_read) {
  store.set_read_flag(nid, is_read ? 1 : 0);
}

}  // namespace qx

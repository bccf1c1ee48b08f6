// What the archive sessions use of an opened archive (the reader's indexed
// store), gathered in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/common/error.h"

namespace qx {

struct IndexedStore;

// Opens an archive for browsing on the calling (blocking) thread. The whole
// file is read into memory when `load_allowance` is not 0 and the file is no
// larger; otherwise the store reads from the file.
Result<std::shared_ptr<IndexedStore>> open_archive_file(const std::filesystem::path& path, std::uint64_t load_allowance);

std::uint64_t store_estimated_bytes(const IndexedStore& store);

struct StoreSourceInfo {
  std::uint64_t bytes = 0;  // memory image size, or the byte length of the path text
  bool in_memory = false;
};
StoreSourceInfo store_source_info(const IndexedStore& store);

std::optional<std::uint32_t> store_resolve_item_key(const IndexedStore& store, std::string_view key);
void store_set_read_flag(IndexedStore& store, std::uint32_t nid, bool is_read);

}  // namespace qx

// The search index of an opened store: whether a complete, current index
// exists, the segment heads a search reads, and the build that writes it.
//
// A build walks every message of every folder (folders in `all_folders`
// order, messages in folder order), turns each into its lower-cased index
// text and writes segments of up to 2,048 messages, rewriting the manifest
// after each, so an interrupted build resumes at the manifest's count.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/error.h"
#include "engine/messaging/indexed.h"
#include "engine/search/index_files.h"

namespace qx {

inline constexpr std::size_t kIndexBatchSize = 2048;
inline constexpr std::size_t kIndexRunSize = 256;

using IndexCancelCheck = std::function<bool()>;

// Sum of the message counts of all folders, at most 2^32 - 1.
std::uint32_t store_message_total(const IndexedStore& store);

// The store's index folder below `root`, or nothing when it has no file
// path or its key cannot be computed.
std::optional<std::filesystem::path> index_folder_for_store(const IndexedStore& store, const std::filesystem::path& root);

// True when the store's index folder holds a complete manifest for the
// store's current file and message count (segments not checked).
bool search_index_complete(const IndexedStore& store, const std::filesystem::path& root);

// The heads of a complete, current index in segment order (empty for an
// archive without messages), or nothing when any part is missing or unfit.
std::optional<std::vector<SearchSegmentHead>> validate_search_manifest(const IndexedStore& store,
                                                                       const std::filesystem::path& root);

// Removes the index folders under `root` (64 hex digits each) that were
// last built or searched more than `max_age` ago. Answers how many went.
std::size_t sweep_search_indexes(const std::filesystem::path& root, std::chrono::seconds max_age);
inline constexpr std::chrono::seconds kSearchIndexMaxAge{30 * 24 * 3600};

// Serialises builds of one index key in the whole process.
std::unique_lock<std::mutex> lock_index_key(const std::string& key);

// True once the index is complete; false without a file path or when
// cancelled first. A message whose bag cannot be read is indexed with the
// texts of its contents-table row, which is all a search can match of it.
Result<bool> build_search_index(const IndexedStore& store, const IndexCancelCheck& cancelled,
                                const std::filesystem::path& root);

// The index texts of messages of one folder, in order, computed on the
// data-parallel pool; a message is left out when cancelled.
Result<std::vector<IndexDocument>> index_texts(const IndexedStore& store, const SharedPstSource& source,
                                               const IndexedFolder& folder, const ContentsTable& table,
                                               std::span<const Nid> nids, const IndexCancelCheck& cancelled);

}  // namespace qx

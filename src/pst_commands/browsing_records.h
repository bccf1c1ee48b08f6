// The JSON records the front end shows an archive with: flat folder
// summaries (streamed), the nested folder tree, message summaries, and the
// folder lookup by the key the front end sends.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/messaging/indexed.h"
#include "engine/messaging/message_summary.h"

namespace qx {

// {"name", "entry_id", "count", "parent_id", "is_root"} for `folders` and,
// after each, its subfolders (pre-order), with `parent_id` as given for the
// top level.
void collect_folder_summaries(std::span<const IndexedFolder> folders, const std::string& parent_id,
                              std::vector<nlohmann::json>& out);

// {"name" ("Unnamed Folder" when empty), "entry_id", "count", "folders"}.
nlohmann::json folder_tree_node(const IndexedFolder& folder);
nlohmann::json folders_to_tree(std::span<const IndexedFolder> folders);

nlohmann::json message_summary_json(const std::string& pst_path, const MessageHeader& header);
nlohmann::json messages_to_summaries(const std::vector<MessageHeader>& headers, const std::string& pst_path);

// The store's own lookup (id, name or path), else the first folder below the
// root whose name (same byte length, ASCII case ignored) or entry id equals
// the key. None for a blank key the store did not match.
const IndexedFolder* find_folder(const IndexedStore& store, std::string_view key);
const IndexedFolder* find_folder_by_key(std::span<const IndexedFolder* const> folders, std::string_view key);

}  // namespace qx

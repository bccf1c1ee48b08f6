// Which folders of an archive a migration takes, and how many items that
// makes (the total of the run's progress lines).
//
// A folder is selected when specificFolders is absent or empty, when an
// ancestor was selected, or when an entry equals its display name or its
// entry id (ASCII case ignored, whole text). With skipTrash a folder named
// "trash" or "deleted items" is left out with its subtree. Each walk keeps a
// visited set of entry ids so that no folder is handled twice.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/common/export_filters.h"
#include "engine/messaging/indexed.h"

namespace qx {

// After the walk of an archive's tree, these folders are taken (when the walk
// did not reach them) as children of the destination root, in this order.
inline constexpr std::string_view kMigrationSpecialFolders[] = {"Deleted Items", "Sent Items", "Inbox",
                                                                "Drafts",        "Outbox",     "Junk Email"};

bool folder_is_selected(const IndexedFolder& folder, const ExportFilters& options, bool inherited);

// Whether the folder or a folder below it is selected and holds items
// (subfolders named as trash are not asked with skipTrash).
bool folder_tree_has_selected(const IndexedFolder& folder, const ExportFilters& options, bool inherited);

// Items of the selected folders of the subtree; 0 for a visited folder.
std::uint64_t count_selected_items(const IndexedFolder& folder, const ExportFilters& options,
                                   std::unordered_set<std::string>& visited, bool inherited);

// The run's total over its archives: each root's tree, then the special
// folders its walk did not reach. Every item class counts; dates and
// duplicates are not looked at.
std::uint64_t count_items_to_migrate(std::span<const std::shared_ptr<IndexedStore>> archives,
                                     const ExportFilters& options);

// A direct subfolder of the root with the name (ASCII case ignored), else
// the first folder of that name depth first; null when none.
const IndexedFolder* find_special_folder_by_name(const IndexedFolder& root, std::string_view name);

}  // namespace qx

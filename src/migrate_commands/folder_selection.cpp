#include "src/migrate_commands/folder_selection.h"

#include "src/export_commands/export_walk.h"

namespace qx {

bool folder_is_selected(const IndexedFolder& folder, const ExportFilters& options, bool inherited) {
  return folder_matches_selection(options, folder, inherited);
}

bool folder_tree_has_selected(const IndexedFolder& folder, const ExportFilters& options, bool inherited) {
  const bool selected = folder_is_selected(folder, options, inherited);
  if (selected && !folder.message_nids.empty()) return true;
  for (const IndexedFolder& child : folder.subfolders) {
    if (options.skip_trash && is_trash_folder_name(child.display_name)) continue;
    if (folder_tree_has_selected(child, options, selected)) return true;
  }
  return false;
}

std::uint64_t count_selected_items(const IndexedFolder& folder, const ExportFilters& options,
                                   std::unordered_set<std::string>& visited, bool inherited) {
  return count_folder_export_items(folder, options, visited, inherited);
}

const IndexedFolder* find_special_folder_by_name(const IndexedFolder& root, std::string_view name) {
  return find_named_folder(root, name);
}

std::uint64_t count_items_to_migrate(std::span<const std::shared_ptr<IndexedStore>> archives,
                                     const ExportFilters& options) {
  std::uint64_t total = 0;
  for (const auto& archive : archives) {
    std::unordered_set<std::string> visited;
    total += count_selected_items(archive->root, options, visited, false);
    for (std::string_view name : kMigrationSpecialFolders) {
      const IndexedFolder* special = find_special_folder_by_name(archive->root, name);
      if (special && !visited.contains(special->entry_id))
        total += count_selected_items(*special, options, visited, false);
    }
  }
  return total;
}

}  // namespace qx

#include "src/pst_commands/browsing_records.h"

#include "engine/common/text_util.h"

namespace qx {

void collect_folder_summaries(std::span<const IndexedFolder> folders, const std::string& parent_id,
                              std::vector<nlohmann::json>& out) {
  // Pre-order without recursion: archives may nest deeply.
  struct Frame {
    std::span<const IndexedFolder> folders;
    std::size_t next;
    const std::string* parent;
  };
  std::vector<Frame> stack = {{folders, 0, &parent_id}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.folders.size()) {
      stack.pop_back();
      continue;
    }
    const IndexedFolder& folder = frame.folders[frame.next++];
    out.push_back({{"name", folder.display_name},
                   {"entry_id", folder.entry_id},
                   {"count", folder.message_nids.size()},
                   {"parent_id", *frame.parent},
                   {"is_root", false}});
    if (!folder.subfolders.empty()) stack.push_back({folder.subfolders, 0, &folder.entry_id});
  }
}

nlohmann::json folder_tree_node(const IndexedFolder& folder) {
  return {{"name", folder.display_name.empty() ? std::string("Unnamed Folder") : folder.display_name},
          {"entry_id", folder.entry_id},
          {"count", folder.message_nids.size()},
          {"folders", folders_to_tree(folder.subfolders)}};
}

nlohmann::json folders_to_tree(std::span<const IndexedFolder> folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const IndexedFolder& folder : folders) list.push_back(folder_tree_node(folder));
  return list;
}

nlohmann::json message_summary_json(const std::string& pst_path, const MessageHeader& header) {
  return {{"pst_path", pst_path},
          {"subject", header.subject},
          {"sender", header.sender},
          {"sender_email", header.sender_email},
          {"to", header.to},
          {"cc", header.cc},
          {"entry_id", header.entry_id},
          {"has_attachments", header.has_attachments},
          {"is_read", header.is_read},
          {"size", header.size},
          {"importance", header.importance},
          {"date", header.date ? nlohmann::json(*header.date) : nlohmann::json(nullptr)},
          {"message_class", header.message_class}};
}

nlohmann::json messages_to_summaries(const std::vector<MessageHeader>& headers, const std::string& pst_path) {
  nlohmann::json list = nlohmann::json::array();
  for (const MessageHeader& header : headers) list.push_back(message_summary_json(pst_path, header));
  return list;
}

const IndexedFolder* find_folder_by_key(std::span<const IndexedFolder* const> folders, std::string_view key) {
  for (const IndexedFolder* folder : folders) {
    if (ascii_iequals(folder->display_name, key) || ascii_iequals(folder->entry_id, key)) return folder;
  }
  return nullptr;
}

const IndexedFolder* find_folder(const IndexedStore& store, std::string_view key) {
  if (const IndexedFolder* folder = store.find_folder(key)) return folder;
  if (is_blank_text(key)) return nullptr;
  std::vector<const IndexedFolder*> below = store.root.descendants(true);
  return find_folder_by_key(below, key);
}

}  // namespace qx

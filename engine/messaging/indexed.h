// The indexed store: an archive opened for browsing. Opening reads the
// header and both B-trees, finds the root of the folder hierarchy and walks
// the folder tree once, keeping for every folder its name, class, entry id,
// subfolders and the nids of the messages it lists. No message is read.
//
// After the open only three guarded fields change (item keys, one cached
// contents table, read-flag overrides); every operation that reads the file
// opens a byte source of its own from `input`, so one store serves many
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/header.h"
#include "engine/ltp/name_id_map.h"
#include "engine/ndb/pst_reader.h"
#include "engine/ndb/source.h"

namespace qx {

class OutlookMessage;

struct IndexedFolder {
  std::string display_name;
  std::string container_class;
  std::string entry_id;  // standard base64 of the EntryID bytes
  std::vector<IndexedFolder> subfolders;
  std::vector<Nid> message_nids;
  Nid nid = 0;

  // Depth first from this folder (a folder before its subfolders) to the
  // first folder whose nid is `parent`; appends a copy of `record` to its
  // subfolders. False when no folder has that nid.
  bool adopt_subfolder(Nid parent, const IndexedFolder& record);
  bool adopt_subfolder(Nid parent, IndexedFolder&& record);
  // The same search; appends the nids to that folder's messages.
  bool append_messages(Nid parent, std::span<const Nid> nids);
  // The first folder of the subtree (depth first) with this nid.
  IndexedFolder* find_nid(Nid nid);
  const IndexedFolder* find_nid(Nid nid) const;

  // Operations of the store's users (defined with them):
  std::uint64_t estimated_bytes() const;
  std::vector<const IndexedFolder*> descendants(bool whole_subtree) const;
};

// For every message placed in the tree, the container class of its folder.
struct FolderClassIndex {
  std::vector<std::string> classes{"IPF.Note"};                 // entry 0 is always "IPF.Note"
  std::vector<std::pair<Nid, std::uint16_t>> entries;         // sorted by nid once finished
  std::unordered_map<std::string, std::uint16_t> lookup{{"IPF.Note", 0}};  // while building

  static constexpr std::size_t kMaxClasses = 65535;

  // The index of a class, added when new and room remains (else 0).
  std::uint16_t class_index(const std::string& container_class);
  // Sorts by nid, keeps the first of equal nids, drops the lookup.
  void finish();
  // The class of a listed message (binary search; finished index only).
  std::optional<std::string_view> class_of(Nid nid) const;
  bool contains(Nid nid) const;
};

// One folder's contents table: message nid -> its row.
using ContentsTable = std::map<Nid, TableRow>;

struct IndexedStore {
  IndexedStore() : guarded(std::make_unique<Guarded>()) {}

  BtreeIndexes index;
  IndexedFolder root;
  FolderClassIndex folder_classes;
  PstInput input;
  std::optional<std::filesystem::path> path;
  std::uint64_t file_length = 0;
  Guid store_key;
  bool unicode = true;
  bool four_k_pages = false;
  std::uint8_t crypt_method = 0;
  // The file's name-to-id map: readers translate named properties with it;
  // writers find the GUID and name of untranslated ones in it.
  std::shared_ptr<const NameIdMap> names;
  // The store's code page for 8-bit strings of nodes that name none.
  std::optional<std::int32_t> default_code_page;

  // The fields that change while the store is shared, each behind its lock.
  // A field marked damaged reads as empty and takes no new entries.
  struct Guarded {
    static constexpr std::size_t kMaxMessageKeys = 50000;

    mutable std::shared_mutex message_keys_mutex;
    std::unordered_map<std::string, Nid> message_keys;
    bool message_keys_damaged = false;

    mutable std::mutex contents_cache_mutex;
    std::optional<std::pair<Nid, std::shared_ptr<const ContentsTable>>> contents_cache;
    bool contents_cache_damaged = false;

    mutable std::shared_mutex read_flags_mutex;
    std::unordered_map<Nid, std::uint8_t> read_flag_overrides;
    bool read_flags_damaged = false;
  };
  std::unique_ptr<Guarded> guarded;

  // A reader state over `source` for this store (empty walk sets).
  PstReader make_reader(PstByteSource& source) const;

  // Operations of the store's users (defined with them):
  std::uint8_t read_flag(Nid nid) const;
  void set_read_flag(Nid nid, std::uint8_t flag) const;
  std::optional<Nid> resolve_item_key(std::string_view key) const;
  Result<OutlookMessage> load_message(Nid nid, std::string_view folder_class, bool with_attachments) const;
  std::optional<Result<OutlookMessage>> read_message_by_key(std::string_view key) const;
  std::vector<const IndexedFolder*> all_folders() const;
  const IndexedFolder* find_folder(std::string_view key) const;
  std::uint64_t estimated_memory_bytes() const;
};

// A path's input: NotFound (the path) when it cannot be reached; read into
// memory when its size is at most `memory_threshold` (0: never).
Result<PstInput> resolve_pst_input(const std::filesystem::path& path, std::uint64_t memory_threshold);

// Resolves the path and opens it; the OST flag comes from an "ost"
// extension (ASCII case ignored). Blocks for the whole open.
Result<IndexedStore> open_indexed_store_blocking(const std::filesystem::path& path, std::uint64_t memory_threshold);

Result<IndexedStore> open_indexed_store(const PstInput& input, bool ost_name, std::optional<std::filesystem::path> path);

// One folder record (no subfolders, no messages) from the folder's node.
Result<IndexedFolder> build_indexed_folder(PstReader& reader, Nid nid, std::string_view default_name,
                                           std::string_view default_class);
// Walks a folder's hierarchy and contents, filling `folder` in place.
// Iterative: a tree deeper than kMaxFolderDepth levels is InvalidData.
Result<void> build_folder_tree(PstReader& reader, IndexedFolder& folder, FolderClassIndex& classes);

inline constexpr std::size_t kMaxFolderDepth = 512;

// Nodes the folder walk did not reach: folders (walked, with the parent the
// NBT names) in NBT order, and messages grouped by parent, groups in
// ascending parent order and nids in NBT order within a group.
struct StrayNodes {
  std::vector<std::pair<Nid, IndexedFolder>> folders;
  std::map<Nid, std::vector<Nid>> messages;
};

// Attaches strays below their parents (else to the root; messages to the
// root's "Inbox" or the root), then promotes a "Top of Personal Folders" /
// "Top of Information Store" subfolder to root when the root is the root
// folder (0x122), nameless or "Top of Outlook ...". Strays that landed in
// the former root move under the promoted one.
void attach_strays_and_promote(IndexedFolder& root, StrayNodes strays);

// The first folder named "Top of Personal Folders" or "Top of Information
// Store" (ASCII case ignored).
std::optional<std::size_t> find_top_folder_index(std::span<const IndexedFolder> folders);

// The class a folder named this way gets when its class is empty or
// exactly "IPF.Note".
std::string folder_class_for(std::string_view display_name, std::string container_class);


}  // namespace qx

// The root of the user's folders in a message store.
//
// The store names it in PR_IPM_SUBTREE_ENTRYID (0x35E00102), in one of two
// forms:
//
//   PST folder entry id (24 bytes)
//     0   4  flags
//     4  16  provider UID (the store's record key)
//    20   4  node id of the folder
//   Exchange folder entry id (46 bytes), as offline-folder files keep it
//     0   4  flags
//     4  16  provider UID
//    20   2  folder type
//    22  16  database GUID  } the folder's long-term id, which its
//    38   6  global counter } PR_SOURCE_KEY (0x65E00102) holds
//    44   2  pad
//
// Other lengths are read the lenient way for a node id: at offset 20 (24
// bytes or more), at offset 24 (28 or more), or in the last four bytes.
//
// Without a usable entry id, the root is a folder named like the top of a
// hierarchy ("IPM_SUBTREE", "Top of Personal Folders", "Top of Information
// Store"). An offline-folder file may hold two such trees, "Root - Mailbox"
// with the user's mail and "Root - Public" for public folders (usually
// empty); the mailbox's is the root.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/ndb/btree.h"
#include "engine/ndb/pst_reader.h"

namespace qx {

using LongTermId = std::array<std::uint8_t, 22>;  // database GUID and global counter

// The node ids an IPM subtree entry id may name, in the order to try them
// (none for the Exchange form, which names no node).
std::vector<Nid> ipm_subtree_node_ids(std::span<const std::uint8_t> entry_id);
// The long-term id of an Exchange folder entry id; none for other forms.
std::optional<LongTermId> ipm_subtree_long_term_id(std::span<const std::uint8_t> entry_id);
// A folder's long-term id: its PR_SOURCE_KEY, else that of its PR_ENTRYID
// when that is in the Exchange form.
std::optional<LongTermId> folder_long_term_id(const PropertyBag& folder);

// "IPM_SUBTREE", "Top of Personal Folders" or "Top of Information Store",
// ignoring ASCII case.
bool names_top_of_hierarchy(std::string_view display_name);

// A folder named like the top of a hierarchy.
struct RootCandidate {
  Nid nid = 0;
  std::string parent_name;   // display name of its parent folder
  bool holds_items = false;  // it has subfolders or messages
};
// The root among candidates given in ascending node id order: the one under
// "Root - Mailbox", else the first that holds items, else the first not
// under "Root - Public", else the first.
std::optional<Nid> choose_root_candidate(std::span<const RootCandidate> candidates);

// The root node of a store with the given message-store properties: the
// folder its IPM subtree entry id names (by node id, or by long-term id
// among the folders), else the folder chosen by name. None when neither
// gives one. Reading a folder's properties may fail; that ends the search.
Result<std::optional<Nid>> find_store_root(PstReader& reader, const BtreeIndexes& index, const PropertyBag& store_props);

}  // namespace qx

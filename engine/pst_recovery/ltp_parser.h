// What the recovery reads of the LTP layer over its rebuilt indexes: the
// store's facts, folder records, the names of named properties, and the
// test that tells a property context of a message in a carved block.
// Heaps, property and table contexts are read by the archive reader's own
// functions; this file only decides what the engine needs of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/props.h"
#include "engine/ltp/name_id_map.h"
#include "engine/messaging/store_root.h"
#include "engine/ndb/pst_reader.h"
#include "engine/pst_recovery/recovery_types.h"

namespace qx {

struct StoreFacts {
  Guid record_key;
  std::optional<std::int32_t> code_page;
  // The top of the user's folders, when the store names it: the folder
  // node ids its IPM subtree entry id may name, in the order to try, or the
  // long-term id of the folder (offline-folder files).
  std::vector<Nid> ipm_subtree;
  std::optional<LongTermId> ipm_subtree_id;
};
// The message store node's facts; defaults (a fresh key, nothing else)
// when the node cannot be read.
StoreFacts read_store_facts(PstReader& reader);

struct FolderRecord {
  Nid nid = 0;
  Nid parent = 0;
  std::string name;
  std::string container_class;
  bool readable = false;  // its property context could be read
  std::optional<LongTermId> long_term_id;
};
FolderRecord read_folder_record(PstReader& reader, const NbtEntry& node);

// The kind (index of the output's container-class table) of a container
// class; unknown classes are mail folders.
std::uint8_t folder_kind_of(std::string_view container_class);
// The kind of item a message class describes (3 = task).
std::uint8_t item_kind_of(std::string_view message_class);

std::shared_ptr<const NamedPropertyTable> make_named_property_table(const NameIdMap& names);

// The property bag of a message found in a carved block: the block's bytes
// decoded, read as a heap-on-node with a property-context client whose
// bag names a message class. None for anything else.
std::optional<PropertyBag> read_carved_message_context(std::span<const std::uint8_t> decoded,
                                                       std::optional<std::int32_t> code_page);
// The same over a heap of several blocks (the leaves of a data tree, in
// order).
std::optional<PropertyBag> read_carved_message_context(std::vector<std::vector<std::uint8_t>> blocks,
                                                       std::optional<std::int32_t> code_page);
// Whether a heap whose first block is `decoded` may be one: false when
// read_carved_message_context answers none whatever follows the block.
bool may_start_carved_message_context(std::span<const std::uint8_t> decoded);

}  // namespace qx

// Node writers of the PST writer: property-context nodes, folder and store
// property sets, message nodes with their recipient and attachment tables,
// and the hierarchy-table row of a folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/pst_writer/ndb_writer.h"
#include "engine/pst_writer/table_writer.h"
#include "engine/ltp/pc_builder.h"

namespace qx {

struct OutlookMessage;

// The store's identity as the writer uses it.
struct StoreIdentity {
  Guid record_key;  // RFC 4122 byte order
};

// The 24-byte EntryID of a node of this store.
Binary writer_entry_id(const StoreIdentity& store, std::uint32_t nid);

// Writes a property context's heap and subnodes; `extra` are subnodes
// written already (tables, attachments) that join its subnode tree.
Result<NodeRefs> write_property_context(BlockWriter& ndb, PropertyContextImage image, std::vector<SubnodeRef> extra = {});

// Builds the context from `entries` with the subnode limit and writes it as
// node `nid` under `parent`.
Result<void> write_pc_node(NdbWriter& ndb, std::uint32_t nid, std::uint32_t parent, const std::vector<PropEntry>& entries);

// The row of a folder in its parent's hierarchy table.
TableRow build_hierarchy_row(const StoreIdentity& store, std::uint32_t nid, std::string_view name,
                             std::string_view container_class, std::uint32_t content_count, std::uint32_t unread_count,
                             bool has_subfolders);

// The three tables of a folder (hierarchy from `children`, contents from
// `contents`, an empty associated contents table).
Result<void> write_folder_tables(NdbWriter& ndb, std::uint32_t folder_nid, std::span<const TableRow> children,
                                 const RowFeed& contents);

// 8.3 form of an attachment's long file name.
std::string short_attachment_name(std::string_view long_name);

struct MessageWriteResult {
  TableRow contents_row;
  bool unread = true;
};

// Writes one message as node `nid` (type 4) under `parent`: its property
// context, recipient table, attachment table and attachment objects.
Result<MessageWriteResult> write_message_node(NdbWriter& ndb, const StoreIdentity& store, const OutlookMessage& message,
                                              std::uint32_t nid, std::uint32_t parent);

// A message encoded away from the file, on any thread: its blocks with
// recorded ids, the ids of its node's data and subnode tree among them, and
// what its folder needs of it. Placing it gives the same bytes as
// write_message_node at that point of the file.
struct EncodedMessage {
  BlockRecorder blocks;
  NodeRefs refs;
  MessageWriteResult result;
};
Result<EncodedMessage> encode_message_node(const StoreIdentity& store, const OutlookMessage& message, std::uint32_t nid,
                                           std::size_t expected_bytes = 0);
// Places an encoded message as node `nid` under `parent`.
Result<void> place_message_node(NdbWriter& ndb, EncodedMessage& encoded, std::uint32_t nid, std::uint32_t parent);

// The message's property list as written (exposed for tests).
std::vector<PropEntry> build_message_properties(const OutlookMessage& message, const StoreIdentity& store,
                                                std::uint32_t nid);

}  // namespace qx

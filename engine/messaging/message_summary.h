// The summary of one listed message, made from its own property bag and its
// row of the folder's contents table without loading the message whole. The
// folder listing and the search build these; the archive sessions turn each
// into the message summary the front end shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/props.h"

namespace qx {

using Nid = std::uint32_t;

struct MessageHeader {
  std::string entry_id;  // base64 of the EntryID bytes
  std::string subject;   // without its prefix marker
  std::string sender;    // display name, or the address when the name is blank
  std::string sender_email;
  std::string to;
  std::string cc;
  std::string message_class;
  std::optional<std::string> date;  // RFC 3339; absent when the message has no usable date
  std::string importance;           // "low", "normal" or "high"
  std::uint64_t size = 0;           // as the archive states it; 0 when unknown
  Nid nid = 0;
  bool has_attachments = false;
  bool is_read = false;

  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// An entry-id text handed out for a message whose EntryID does not carry
// the message's own node id, so that the key can be resolved back.
struct ItemKeyPair {
  std::string key;
  Nid nid = 0;
  friend bool operator==(const ItemKeyPair&, const ItemKeyPair&) = default;
};

// Message class that a folder's items have when they are stored as plain
// notes: "IPF.Task" gives "IPM.Task", "IPF.StickyNote" "IPM.StickyNote",
// "IPF.Contact" "IPM.Contact", "IPF.Journal" "IPM.Activity",
// "IPF.Appointment" "IPM.Appointment"; anything else "IPM.Note". Compared
// byte for byte.
std::string default_message_class(std::string_view container_class);

// Never fails. Appends to `keys` when the EntryID's node id is not `nid`.
MessageHeader summarize_message(const PropertyBag& bag, Nid nid, const TableRow* row,
                                std::string_view default_class, const Guid& store_key,
                                std::vector<ItemKeyPair>& keys);

}  // namespace qx

// One message node of an archive read whole: its property bag, recipients
// and attachments (embedded messages read as messages), as the message
// model's OutlookMessage.
//
// Every road that needs a whole message goes through read_message: the
// loaded store, the indexed store's message loading and the exporters. A
// failed block read ends the call with its error; nothing partly built is
// returned. Missing properties are never errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/ndb/pst_reader.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// How deep messages attached to messages are read; deeper ones stay
// attachments without their message.
inline constexpr int kMaxEmbeddedDepth = 32;

// `folder_class` is the container class of the folder that lists the
// message ("IPF.Note" when it has none): a message stored without a class,
// or as a plain note, takes the kind of its folder. With `with_attachments`
// false no attachment of any kind is read.
Result<OutlookMessage> read_message(PstReader& reader, Nid nid, std::string_view folder_class, bool with_attachments);

// The property bag of a message node with the values it keeps in subnodes
// (long bodies, big binaries) resolved. Its recipient table and attachments
// are not read. An id the NBT does not hold gives an empty bag.
Result<PropertyBag> read_message_bag(PstReader& reader, Nid nid);

// The class `read_message` gives the message, from its property bag alone
// (its stored PR_MESSAGE_CLASS; none, or a plain note, takes the kind of
// `folder_class`), for callers that want only some kinds of item.
Result<std::string> read_message_class(PstReader& reader, Nid nid, std::string_view folder_class);

// A string of the writer's compact recipient and attachment lists: an
// unsigned LEB128 byte count (at most five bytes, the fifth with its high
// bit clear) and that many bytes of UTF-16LE. None, leaving `pos` alone,
// when it does not fit in the bytes.
std::optional<std::string> read_compact_string(std::span<const std::uint8_t> bytes, std::size_t& pos);

}  // namespace qx

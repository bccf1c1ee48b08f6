// Items out of the rebuilt archive: a message node read whole by the
// archive reader's message reader, turned into the recovery's flat item
// record with everything else it holds carried along; and items made from
// a message's property context alone (deleted items found in carved
// blocks).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ltp/name_id_map.h"
#include "engine/ndb/pst_reader.h"
#include "engine/pst_recovery/recovery_types.h"

namespace qx {

// What items of one source share: the names of its named properties and
// the source ids of the named properties the flat fields read.
struct ItemContext {
  std::shared_ptr<const NamedPropertyTable> names;
  std::optional<std::uint16_t> location, start, end, due, task_status, percent_complete, email1, email2;
};
ItemContext make_item_context(const NameIdMap& map, std::shared_ptr<const NamedPropertyTable> names);

// The flat record of a message read with untranslated named properties.
// `carved`: the message was not found through the live tree; its text is
// cleaned up (a plain body made from HTML or RTF, addresses taken from the
// header text) where the properties lack them. A live message is taken as
// the file holds it.
RecoveredItem make_recovered_item(OutlookMessage message, const ItemContext& context, bool carved = true);

// Reads message node `nid` over the reader (whose name map must be unset,
// so named properties keep the file's ids) and converts it. A message whose
// attachments cannot be read is taken without them, one whose tables cannot
// be read from its property context alone; none when not even that reads.
std::optional<RecoveredItem> extract_message(PstReader& reader, Nid nid, std::string_view folder_class,
                                             const ItemContext& context, std::string* warning, bool carved = false);

// An item from a message's property bag alone.
RecoveredItem item_from_bag(PropertyBag bag, const ItemContext& context);

}  // namespace qx

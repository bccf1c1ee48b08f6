// Turning a recovered item into the message model the PST writer writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/mail_api/outlook_message.h"
#include "engine/pst_recovery/recovery_types.h"

namespace qx {

// The property id a named property gets in the output file; none when it
// cannot be given one (the property is then left out).
using NamedIdResolver = std::function<std::optional<std::uint16_t>(const NamedPropertyKey&)>;

// The item's own fields first (subject, sender, bodies, dates, recipients,
// contact and task fields, attachments), then every remaining property the
// item carries, each only where no property of the same id was set from the
// fields. Named properties (ids from 0x8000) are moved to the ids `resolve`
// gives; without a resolver they are left out. Never fails.
OutlookMessage copy_recovered_item(const RecoveredItem& item, const NamedIdResolver& resolve = {});
// The same, moving the recipients, attachment bytes and attached messages
// out of the item instead of copying them.
OutlookMessage copy_recovered_item(RecoveredItem&& item, const NamedIdResolver& resolve = {});

// The same renaming of named properties for a message copied whole (an
// attached message): every bag of it, its attachments' and the messages
// attached to those, moved from the source's ids to the resolved ones.
void remap_named_properties(OutlookMessage& message, const NamedPropertyTable* names, const NamedIdResolver& resolve);

}  // namespace qx

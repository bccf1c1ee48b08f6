// Whether one message is left out of an export or a migration by the run's
// options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/common/export_filters.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// True when the message is left out: exportOnlyAttachments and it has none;
// submitted before startDate; submitted more than one day after endDate; or,
// with excludeDuplicates, its duplicate key is already in `seen_keys` (a
// message that passes adds its key). Dates are PR_CLIENT_SUBMIT_TIME alone; a
// message without one passes both date tests. Bounds that cannot be read are
// ignored. The caller gives the call sole use of `seen_keys`.
bool is_filtered_out(const OutlookMessage& message, const ExportFilters& filters,
                     std::unordered_set<std::string>& seen_keys);

// A startDate or endDate text as an instant: an RFC 3339 date-time with its
// offset (a space may stand for the "T"), else a "%Y-%m-%d" date at 00:00:00
// UTC. None for a blank text or any other form.
std::optional<DateTime> parse_date_bound(std::string_view text);

}  // namespace qx

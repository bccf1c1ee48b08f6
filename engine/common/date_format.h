// Dates in the user's style and time zone, as every output writes them.
//
// Zones come from the IANA database of the system (Howard Hinnant's date/tz
// over /usr/share/zoneinfo); Windows zone names are mapped to IANA ids. All
// functions are thread-safe and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/common/props.h"

namespace qx {

// Style texts (ASCII case ignored, not trimmed): "ISO" writes
// 2024-03-05 14:07:09, "US" 03-05-2024 02:07:09 PM, anything else (the "UK"
// default) 05-03-2024 14:07:09. Seconds are whole; no zone is written.
std::string format_user_datetime(const DateTime& instant, std::string_view style);

// The instant in a zone named by a Windows zone name or an IANA id (trimmed;
// case-sensitive). Blank or "UTC" (any case) writes UTC; a zone that is not
// known writes UTC followed by " (UTC)"; no instant writes "Unknown Date".
std::string format_date_in_zone(const std::optional<DateTime>& instant, std::string_view zone,
                                std::string_view style);

// The IANA id of a Windows zone name, exact and case-sensitive; none for
// names that are not Windows zone names.
std::optional<std::string> windows_zone_to_iana(std::string_view windows_name);

// The UTC offset in seconds in force at the instant in the zone (an IANA id),
// daylight saving included; none when the zone is not known.
std::optional<std::int64_t> zone_offset_seconds(std::string_view iana_zone, const DateTime& instant);

// "2024-02-01 09:30:00 UTC": the instant in UTC, with a fraction of 3, 6 or 9
// digits only when the nanoseconds are not zero.
std::string format_utc_datetime(const DateTime& instant);

// The calendar year of the instant in UTC.
std::int64_t utc_year(const DateTime& instant);

}  // namespace qx

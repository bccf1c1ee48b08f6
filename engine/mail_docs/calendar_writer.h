// iCalendar files (RFC 5545, version 2.0) of appointment views: the text of
// one event, the calendar file that holds them and the text escaping that
// the vCard writer shares.
//
// Files are UTF-8 without byte-order mark; every line, the last one too,
// ends with CR LF, and lines of the events are folded at 75 octets. Times are UTC
// ("20240310T093000Z"); an all-day event carries dates ("VALUE=DATE"), the
// local dates of its start and end in the event's own time zone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/props.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

inline constexpr std::string_view kCalendarProductId = "-//Korvane Software//Sablewick.Mail//EN";

// Text values: backslash doubled, ";" and "," preceded by a backslash, CR LF,
// CR and LF each the two characters "\n".
std::string escape_ical_text(std::string_view text);

// A value written without escaping (an address, an id): CR, LF and every
// other control character are left out, so the value cannot end its line.
std::string ical_raw_value(std::string_view text);

// Appends one content line and CR LF, folded (RFC 5545): no line over 75
// octets, each continuation line begun by a space, no cut inside a UTF-8
// sequence.
void append_folded_ical_line(std::string& out, std::string_view line);

// A "mailto:" URI of an address; a person without an Internet address gets
// placeholder_address.
std::string ical_mailto(std::string_view address);

// "%Y%m%dT%H%M%SZ" of the instant in UTC.
std::string ical_utc_stamp(const DateTime& instant);

// Where the local date of an all-day event is taken: the item's own zone
// (an IANA id, or a fixed offset from UTC), else the run's zone, else none:
// the UTC value rounded to the nearest midnight.
struct EventZone {
  std::optional<std::string> iana;
  std::optional<std::int64_t> offset_seconds;
};

// The zone of an appointment: its start time-zone definition by key name
// (Windows names mapped to IANA ids), else the bias of its time-zone
// structure, else `run_zone` (a Windows name or IANA id) unless it is blank
// or UTC.
EventZone event_zone(const OutlookMessage& message, std::string_view run_zone);

// "%Y%m%d" of the local date an all-day event's bound falls on.
std::string all_day_date(const DateTime& instant, const EventZone& zone);

// The event block, "BEGIN:VEVENT" to "END:VEVENT", each line ended by CR LF.
// DTSTAMP is the time of the call.
std::string write_vevent(const AppointmentItem& item, const EventZone& zone = {});

bool is_calendar_class(std::string_view message_class);

// One calendar file: the header when created, an event block per
// write_event, "END:VCALENDAR" at finish. Dropping an unfinished writer
// still ends the file with its end line (failures ignored).
class CalendarWriter {
 public:
  // Creates missing parent folders and the file (truncating).
  static Result<CalendarWriter> create(const std::filesystem::path& path);

  CalendarWriter(CalendarWriter&& other) noexcept;
  CalendarWriter& operator=(CalendarWriter&&) noexcept;
  ~CalendarWriter();

  // The event is in the file when the call returns. After finish: nothing.
  Result<void> write_event(const AppointmentItem& item, const EventZone& zone = {});
  // A second call fails with "CalendarWriter already finished".
  Result<void> finish();

  const std::filesystem::path& path() const { return path_; }

 private:
  CalendarWriter() = default;
  void close_quietly();

  std::filesystem::path path_;
  std::optional<BufferedFile> file_;
  bool finished_ = false;
};

}  // namespace qx

/*
 * Turns an appointment into iCalendar text and keeps the calendar file around it complete.
 * event_zone picks a zone from the message's properties or the run's default, and write_vevent
 * uses that zone for the dates of all-day events; timed events are written in UTC without it.
 * CalendarWriter::write_event appends the finished block and flushes it. The writer's state is
 * file_ and finished_: create opens the file and writes the header, then either finish or the
 * destructor adds the end line, once. A moved-from writer counts as finished, so it adds none.
 */
#include "engine/mail_docs/calendar_writer.h"

#include <cstdio>
#include <system_error>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/civil_date.h"
#include "engine/common/clock.h"
#include "engine/common/date_format.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/internet_address.h"

namespace qx {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::int64_t kDay = 86'400;
// The start time-zone definition of an appointment and its older time-zone
// structure (named properties at their long ids).
constexpr PropTag kTimeZoneDefinitionStart = 0x825E0102;
constexpr PropTag kTimeZoneStruct = 0x82330102;
// Flag bits of the definition: the first says that 16 bytes come before the name, the second that
// a counted UTF-16 name is present.
constexpr std::uint16_t kTzDefinitionGuid = 0x0001;
constexpr std::uint16_t kTzDefinitionKeyName = 0x0002;

// Written without folding, as each line is well under 75 octets. The PRODID text also stands in
// kCalendarProductId, so the two change together.
constexpr std::string_view kHeader =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane Software//Sablewick.Mail//EN\r\n"
    "CALSCALE:GREGORIAN\r\nMETHOD:PUBLISH\r\n";
constexpr std::string_view kFooter = "END:VCALENDAR\r\n";

// Takes days since 1970-01-01: 19792 gives "20240310".
std::string date_digits(std::int64_t days) {
  const CivilDate d = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// A parameter value in double quotes: escaped as text, then "^" and '"'
// written as "^^" and "^'" (RFC 6868), so that no quote ends the value.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  // Text escaping runs first and adds no '^' or quote of its own, so the loop encodes just those
  // of the name: Al "x" becomes Al ^'x^'.
  for (char c : escape_ical_text(name)) {
    if (c == '^') out.append("^^");
    else if (c == '"') out.append("^'");
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The key name of a persisted time-zone definition, when it names one.
std::optional<std::string> definition_key_name(const Binary& bytes) {
  std::uint16_t flags = 0;
  // Flags are at offset 4; the optional 16 bytes start at 6, followed by a 16-bit count of UTF-16
  // units and the text.
  if (!try_load_le(bytes, 4, flags)) return std::nullopt;
  std::size_t at = 6;
  if (flags & kTzDefinitionGuid) at += 16;
  if (!(flags & kTzDefinitionKeyName)) return std::nullopt;
  std::uint16_t count = 0;
  if (!try_load_le(bytes, at, count) || count == 0) return std::nullopt;
  at += 2;
  // The size test comes first because the subtraction is unsigned and would wrap. Halving the
  // remaining bytes compares whole UTF-16 units with the count.
  if (bytes.size() < at || (bytes.size() - at) / 2 < count) return std::nullopt;
  std::string name = decode_utf16le_text(std::span<const std::uint8_t>(bytes).subspan(at, std::size_t{count} * 2));
  if (is_blank_text(name)) return std::nullopt;
  return name;
}

const Binary* binary_prop(const OutlookMessage& message, PropTag tag) {
  auto it = message.properties.find(tag);
  return it == message.properties.end() ? nullptr : it->second.value.get_if<Binary>();
}

// The zone an IANA id or Windows name names, when it is one the system
// knows.
std::optional<std::string> known_zone(std::string_view name) {
  std::string trimmed(trim_text(name));
  // UTC counts as no zone, so all_day_date rounds to the nearest midnight: 22:00 UTC on the 9th
  // then gives the 10th, where a zero offset would give the 9th.
  if (trimmed.empty() || ascii_iequals(trimmed, "UTC")) return std::nullopt;
  if (auto iana = windows_zone_to_iana(trimmed)) trimmed = *iana;
  // A probe for whether the zone exists; its offset is dropped, since all_day_date looks it up
  // again at the event's own instant.
  if (!zone_offset_seconds(trimmed, DateTime{}).has_value()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string escape_ical_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ';': out.append("\\;"); break;
      case ',': out.append("\\,"); break;
      case '\r':
        out.append("\\n");
        // Skips the LF of a CR LF pair, so that one line break gives one "\n" and not two.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ical_raw_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value keeps UTF-8 bytes from 0x80 up; as negative chars they would pass the
    // test for control characters and be dropped.
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::string ical_mailto(std::string_view address) {
  // Cleaning comes before the address check, so the text that is checked is the text that is
  // written.
  const std::string clean = ical_raw_value(trim_text(address));
  return "mailto:" + (is_internet_address(clean) ? clean : placeholder_address(clean));
}

std::string ical_utc_stamp(const DateTime& instant) {
  // Rounding down keeps the second of the day non-negative before 1970: -1 is day -1, second
  // 86399, written as 19691231T235959Z.
  const std::int64_t days = floor_div(instant.unix_seconds, kDay);
  const std::int64_t s = instant.unix_seconds - days * kDay;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%sT%02lld%02lld%02lldZ", date_digits(days).c_str(), static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

EventZone event_zone(const OutlookMessage& message, std::string_view run_zone) {
  EventZone zone;
  if (const Binary* definition = binary_prop(message, kTimeZoneDefinitionStart)) {
    if (auto key = definition_key_name(*definition)) {
      if (auto iana = known_zone(*key)) {
        zone.iana = std::move(iana);
        return zone;
      }
    }
  }
  // Also reached when a definition is present but its name is unreadable or not a known zone.
  if (const Binary* structure = binary_prop(message, kTimeZoneStruct)) {
    std::int32_t bias = 0;
    std::int32_t standard_bias = 0;
    // Each bias must be under a day either way, which also keeps their sum small; otherwise the
    // run's zone is used. Biases of 300 and 0 give -18000 seconds, UTC-5.
    if (try_load_le(*structure, 0, bias) && try_load_le(*structure, 4, standard_bias) && bias > -24 * 60 &&
        bias < 24 * 60 && standard_bias > -24 * 60 && standard_bias < 24 * 60) {
      // Bias: minutes to add to local time to reach UTC.
      zone.offset_seconds = -std::int64_t{bias + standard_bias} * 60;
      return zone;
    }
  }
  zone.iana = known_zone(run_zone);
  return zone;
}

std::string all_day_date(const DateTime& instant, const EventZone& zone) {
  std::optional<std::int64_t> offset = zone.offset_seconds;
  if (!offset && zone.iana) offset = zone_offset_seconds(*zone.iana, instant);
  // With an offset of 7200, 22:00 UTC on 9 July is 00:00 on 10 July, so the 10th is written.
  if (offset) return date_digits(floor_div(instant.unix_seconds + *offset, kDay));
  // No zone: the midnight nearest to the stored value.
  return date_digits(floor_div(instant.unix_seconds + kDay / 2, kDay));
}

void append_folded_ical_line(std::string& out, std::string_view line) {
  // RFC 5545: at most 75 octets a line, continuation lines begin with a
  // space; a cut never falls inside a UTF-8 sequence.
  constexpr std::size_t kMaxOctets = 75;
  std::size_t limit = kMaxOctets;
  while (line.size() > limit) {
    // line[cut] is the first octet of the next line; while it is a UTF-8 continuation byte the cut
    // moves back, so the whole character goes over.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // A cut of zero would remove nothing and the loop would never end.
    if (cut == 0) cut = limit;  // no lead byte in reach: malformed text, cut anyway
    out.append(line.substr(0, cut)).append(kCrlf).push_back(' ');
    line.remove_prefix(cut);
    // The leading space counts towards the 75 octets: 150 letters are split into 75, 74 and 1.
    limit = kMaxOctets - 1;
  }
  out.append(line).append(kCrlf);
}

std::string write_vevent(const AppointmentItem& item, const EventZone& zone) {
  std::string out;
  // Joins name and value before folding, so the limit covers the whole content line.
  auto line = [&](std::string_view name, std::string_view value) {
    append_folded_ical_line(out, std::string(name).append(value));
  };
  line("BEGIN:VEVENT", "");
  line("UID:", ical_raw_value(item.uid));
  line("DTSTAMP:", ical_utc_stamp(utc_now()));
  if (item.all_day) {
    line("DTSTART;VALUE=DATE:", all_day_date(item.start, zone));
    line("DTEND;VALUE=DATE:", all_day_date(item.end, zone));
  } else {
    line("DTSTART:", ical_utc_stamp(item.start));
    line("DTEND:", ical_utc_stamp(item.end));
  }
  line("SUMMARY:", escape_ical_text(item.subject));
  if (!item.location.empty()) line("LOCATION:", escape_ical_text(item.location));
  if (!item.body.empty()) line("DESCRIPTION:", escape_ical_text(item.body));
  line("STATUS:", item.busy_status == 0 ? "FREE" : item.busy_status == 1 ? "TENTATIVE" : "CONFIRMED");
  if (item.organizer && !item.organizer->email_address.empty()) {
    const AddressEntry& o = *item.organizer;
    line("ORGANIZER;CN=", quoted_name(o.display_name.empty() ? o.email_address : o.display_name) + ":" +
                              ical_mailto(o.email_address));
  }
  for (const Attendee& a : item.attendees) {
    // Attendees without an address are left out and do not get the placeholder.
    if (a.email_address.empty()) continue;
    line("ATTENDEE;CN=", quoted_name(a.display_name.empty() ? a.email_address : a.display_name) +
                             ";ROLE=" + (a.recipient_type == 2 ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT") +
                             ":" + ical_mailto(a.email_address));
  }
  if (item.reminder_set) {
    line("BEGIN:VALARM", "");
    line("ACTION:DISPLAY", "");
    // Minutes before the start; a negative count is a reminder after it.
    const std::int64_t minutes = item.reminder_minutes;
    // 15 gives "-PT15M", -5 gives "PT5M". In 64 bits even the lowest 32-bit count can be negated.
    line("TRIGGER:", (minutes < 0 ? "PT" + std::to_string(-minutes) : "-PT" + std::to_string(minutes)) + "M");
    line("DESCRIPTION:Reminder: ", escape_ical_text(item.subject));
    line("END:VALARM", "");
  }
  line("END:VEVENT", "");
  return out;
}

bool is_calendar_class(std::string_view message_class) {
  return message_class.starts_with("IPM.Appointment") || message_class.starts_with("IPM.Schedule.Meeting");
}

Result<CalendarWriter> CalendarWriter::create(const std::filesystem::path& path) {
  if (path.empty()) return fail(EngineError::invalid_argument("filePath"));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(EngineError(IoError::from_errno(ec.value(), path.parent_path().string())));
  }
  CalendarWriter writer;
  writer.path_ = path;
  // Until this assignment file_ is empty, so an early return destroys the writer without writing
  // an end line.
  writer.file_ = TRY(BufferedFile::open(path, OpenMode::Truncate, 8192));
  TRY(writer.file_->write(kHeader));
  return writer;
}

CalendarWriter::CalendarWriter(CalendarWriter&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), finished_(other.finished_) {
  // Moving from an optional leaves it holding a moved-from file, so it is emptied here explicitly.
  other.file_.reset();
  other.finished_ = true;
}

CalendarWriter& CalendarWriter::operator=(CalendarWriter&& other) noexcept {
  if (this != &other) {
    // Ends this writer's own file, end line included, before its members are replaced.
    close_quietly();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    finished_ = other.finished_;
    other.file_.reset();
    other.finished_ = true;
  }
  return *this;
}

CalendarWriter::~CalendarWriter() { close_quietly(); }

void CalendarWriter::close_quietly() {
  if (finished_ || !file_) return;
  finished_ = true;
  (void)file_->write(kFooter);
  (void)file_->close();
  file_.reset();
}

Result<void> CalendarWriter::write_event(const AppointmentItem& item, const EventZone& zone) {
  // Returns success after finish, unlike a second finish, which fails.
  if (!file_ || finished_) return {};
  TRY(file_->write(write_vevent(item, zone)));
  return file_->flush();
}

Result<void> CalendarWriter::finish() {
  if (finished_) return fail(EngineError::invalid_operation("CalendarWriter already finished"));
  // Set before the writes, so that even a failed finish counts as done and neither a second call
  // nor the destructor adds another end line.
  finished_ = true;
  if (!file_) return {};
  auto written = file_->write(kFooter);
  // Closes the file even when the end line failed; of two errors the earlier one is returned.
  auto closed = file_->close();
  file_.reset();
  if (!written) return written;
  return closed;
}

}  // namespace qx

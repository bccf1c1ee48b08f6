/*
 * Turns UTC instants into text, either as they stand or shifted to a named zone. A zone name,
 * Windows or IANA, is resolved to a zone of the date library, which gives the offset at that
 * instant; the shifted seconds are then split into calendar fields and written in the chosen
 * style. For instants after a zone's last listed transition, the offset comes from the POSIX rule
 * at the end of the zone file. Those rules are parsed on first need and kept in a cache shared by
 * all threads.
 */
#include "engine/common/date_format.h"

#include <date/tz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "engine/common/civil_date.h"
#include "engine/common/text_util.h"

namespace qx {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

struct LocalTime {
  CivilDate date;
  unsigned hour, minute, second;
};

// Rounds days down, so times before 1970 still get a non-negative time of day: -1 becomes day -1
// and second 86399, that is 1969-12-31 23:59:59.
LocalTime split_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  return {civil_from_days(days), static_cast<unsigned>(in_day / 3600), static_cast<unsigned>(in_day / 60 % 60),
          static_cast<unsigned>(in_day % 60)};
}

std::string year_text(std::int64_t year) {
  char buffer[32];
  // The minus sign stands outside the padding, so year -5 gives "-0005"; padding the signed number
  // to four would count the sign as a digit.
  std::snprintf(buffer, sizeof buffer, year < 0 ? "-%04lld" : "%04lld",
                static_cast<long long>(year < 0 ? -year : year));
  return buffer;
}

std::string two(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02u", value % 100);
  return buffer;
}

// Writes local wall-clock seconds with the pattern of the style.
std::string format_wall_clock(std::int64_t local_seconds, std::string_view style) {
  const LocalTime t = split_seconds(local_seconds);
  // Style names match in any letter case; a name other than ISO or US, including an empty one,
  // ends in the day-first pattern at the bottom.
  const std::string upper = ascii_uppercase(style);
  const std::string time = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (upper == "ISO") {
    return year_text(t.date.year) + "-" + two(t.date.month) + "-" + two(t.date.day) + " " + time;
  }
  if (upper == "US") {
    // Hours 0 and 12 both show as 12, and the AM or PM suffix tells them apart.
    const unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return two(t.date.month) + "-" + two(t.date.day) + "-" + year_text(t.date.year) + " " + two(hour12) + ":" +
           two(t.minute) + ":" + two(t.second) + (t.hour < 12 ? " AM" : " PM");
  }
  return two(t.date.day) + "-" + two(t.date.month) + "-" + year_text(t.date.year) + " " + time;
}

// ---------------------------------------------------------------------------
// Zones past the end of their explicit transitions.
//
// The zone files list transitions up to some year (2037 for most) and end
// with a POSIX TZ rule that holds from then on. The date library stops at the
// last listed transition, so later instants would keep its offset all year;
// they are resolved from the rule instead.

struct PosixTransition {
  // Selects which fields count: day for the two Julian kinds, month, week and weekday for
  // MonthWeekDay.
  enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
  int day = 0;    // Jn: 1..365; n: 0..365
  int month = 0;  // Mm.w.d
  int week = 0;
  int weekday = 0;
  std::int64_t time = 7200;  // seconds after local midnight, may be negative
};

// Signs here are the reverse of the POSIX text, where positive means west. The start and end
// transitions have meaning just when has_dst is set.
struct PosixRule {
  std::int64_t std_offset = 0;  // east of UTC, seconds
  std::int64_t dst_offset = 0;
  bool has_dst = false;
  PosixTransition start, end;
};

// Reads a rule such as "EST5EDT,M3.2.0,M11.1.0" from left to right with one cursor. A helper that
// fails may leave the cursor moved, so parse() gives up at the first failure instead of trying
// another reading.
class PosixParser {
 public:
  explicit PosixParser(std::string_view text) : text_(text) {}

  std::optional<PosixRule> parse() {
    PosixRule rule;
    if (!name()) return std::nullopt;
    auto std_offset = offset();
    if (!std_offset) return std::nullopt;
    // "EST5" states the hours to add to local time to reach UTC, so 5 is stored as -18000.
    rule.std_offset = -*std_offset;
    if (at_end()) return rule;
    if (!name()) return std::nullopt;
    rule.has_dst = true;
    // Without an offset of its own, daylight time is one hour ahead of standard time; "EST5EDT"
    // gives -14400.
    rule.dst_offset = rule.std_offset + 3600;
    if (!at_end() && peek() != ',') {
      auto dst_offset = offset();
      if (!dst_offset) return std::nullopt;
      rule.dst_offset = -*dst_offset;
    }
    if (at_end()) {
      // No rule given: the POSIX default of the US rules.
      rule.start = {PosixTransition::Kind::MonthWeekDay, 0, 3, 2, 0, 7200};
      rule.end = {PosixTransition::Kind::MonthWeekDay, 0, 11, 1, 0, 7200};
      return rule;
    }
    if (!consume(',')) return std::nullopt;
    auto start = transition();
    if (!start || !consume(',')) return std::nullopt;
    auto end = transition();
    // Text left over after the second transition rejects the whole rule, so a half-understood rule
    // is not used.
    if (!end || !at_end()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Returning a null character at the end lets consume() fail there without a bounds check of its
  // own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // Advances past a zone abbreviation without keeping it. The quoted form may hold digits and
  // signs, as in "<-03>3", and must not be empty; the plain form needs at least three letters.
  bool name() {
    if (consume('<')) {
      const std::size_t close = text_.find('>', pos_);
      if (close == std::string_view::npos || close == pos_) return false;
      pos_ = close + 1;
      return true;
    }
    const std::size_t begin = pos_;
    while (!at_end() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++pos_;
    return pos_ - begin >= 3;
  }

  // Stops after max_digits even if more digits follow; those are left for the next step, which
  // usually rejects them. The limit also keeps the value far from overflow.
  std::optional<std::int64_t> number(int max_digits) {
    const std::size_t begin = pos_;
    std::int64_t value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9' && static_cast<int>(pos_ - begin) < max_digits) {
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (pos_ == begin) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<std::int64_t> offset() {
    // The sign is applied to the finished sum, so "-1:30" means -5400 seconds and not -3600 plus
    // 1800.
    std::int64_t sign = 1;
    if (consume('-')) {
      sign = -1;
    } else {
      consume('+');
    }
    // Three digits are accepted because offset() also reads transition times, which may exceed a
    // day.
    auto hours = number(3);
    if (!hours) return std::nullopt;
    std::int64_t total = *hours * 3600;
    if (consume(':')) {
      auto minutes = number(2);
      if (!minutes) return std::nullopt;
      total += *minutes * 60;
      if (consume(':')) {
        auto seconds = number(2);
        if (!seconds) return std::nullopt;
        total += *seconds;
      }
    }
    return sign * total;
  }

  std::optional<PosixTransition> transition() {
    PosixTransition t;
    if (consume('M')) {
      t.kind = PosixTransition::Kind::MonthWeekDay;
      auto month = number(2);
      if (!month || !consume('.')) return std::nullopt;
      auto week = number(1);
      if (!week || !consume('.')) return std::nullopt;
      auto weekday = number(1);
      if (!weekday) return std::nullopt;
      // Week 5 stands for the last such weekday of the month, and weekday 0 is Sunday. The month
      // check also protects the table lookup in days_in_month().
      if (*month < 1 || *month > 12 || *week < 1 || *week > 5 || *weekday > 6) return std::nullopt;
      t.month = static_cast<int>(*month);
      t.week = static_cast<int>(*week);
      t.weekday = static_cast<int>(*weekday);
    } else if (consume('J')) {
      t.kind = PosixTransition::Kind::Julian1;
      auto day = number(3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
      t.day = static_cast<int>(*day);
    } else {
      t.kind = PosixTransition::Kind::Julian0;
      auto day = number(3);
      if (!day || *day > 365) return std::nullopt;
      t.day = static_cast<int>(*day);
    }
    if (consume('/')) {
      // The time uses the same syntax as an offset but keeps its sign: "/-1" is 23:00 on the day
      // before. Without this part the default of 02:00 stays.
      auto time = offset();
      if (!time) return std::nullopt;
      t.time = *time;
    }
    return t;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Local seconds (since 1970, wall clock) of a transition in a year.
std::int64_t transition_local_seconds(const PosixTransition& t, std::int64_t year) {
  std::int64_t day = 0;
  switch (t.kind) {
    case PosixTransition::Kind::Julian1: {
      // Day 1..365, February 29 never counted.
      day = days_from_civil(year, 1, 1) + t.day - 1;
      // Day 60 is March 1 in every year. In a leap year, January 1 plus 59 days lands on February
      // 29, so days from 60 on move one further.
      if (is_leap_year(year) && t.day >= 60) ++day;
      break;
    }
    case PosixTransition::Kind::Julian0:
      day = days_from_civil(year, 1, 1) + t.day;
      break;
    case PosixTransition::Kind::MonthWeekDay: {
      const std::int64_t first = days_from_civil(year, static_cast<unsigned>(t.month), 1);
      // Numbers weekdays from Sunday as 0: day 0 gives 4, Thursday. The second modulo brings
      // negative remainders, from dates before 1970, into 0..6.
      const std::int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      // Finds the first wanted weekday, then adds whole weeks. For M3.2.0 in 2024, March 1 is a
      // Friday (5), so the first Sunday is the 3rd and the second is the 10th. Week 5 can
      // overshoot: M10.5.0 in 2024 gives 34, which the loop below brings back to October 27.
      std::int64_t day_of_month = 1 + ((t.weekday - first_weekday) % 7 + 7) % 7 + 7 * (t.week - 1);
      while (day_of_month > days_in_month(year, static_cast<unsigned>(t.month))) day_of_month -= 7;
      day = first + day_of_month - 1;
      break;
    }
  }
  // A negative time or one above 24 hours simply moves the result into a neighbouring day.
  return day * kSecondsPerDay + t.time;
}

// Gives the offset in force at a UTC instant by turning both transitions of that year into UTC and
// testing which side the instant falls on.
std::int64_t posix_offset_at(const PosixRule& rule, std::int64_t utc_seconds) {
  if (!rule.has_dst) return rule.std_offset;
  // The year is taken from local standard time, because near New Year it can differ from the UTC
  // year.
  const std::int64_t year = split_seconds(utc_seconds + rule.std_offset).date.year;
  // The start is written in standard time, the end in daylight time.
  const std::int64_t start = transition_local_seconds(rule.start, year) - rule.std_offset;
  const std::int64_t end = transition_local_seconds(rule.end, year) - rule.dst_offset;
  // Where daylight time runs across New Year, as in the southern hemisphere, start lies after end;
  // the instant is then in daylight time if it is before the end or from the start on. The start
  // belongs to daylight time, the end to standard time.
  const bool dst = start < end ? (utc_seconds >= start && utc_seconds < end) : (utc_seconds < end || utc_seconds >= start);
  return dst ? rule.dst_offset : rule.std_offset;
}

struct ZoneTail {
  std::optional<PosixRule> rule;   // the rule from the file's footer
  std::int64_t last_transition = 0;  // UTC seconds of the last listed transition
};

// A non-empty TZDIR overrides the usual system directory.
std::string zoneinfo_dir() {
  if (const char* dir = std::getenv("TZDIR"); dir != nullptr && *dir != '\0') return dir;
  return "/usr/share/zoneinfo";
}

// The POSIX TZ footer of a version 2+ zone file: the text between the last
// two line feeds.
std::optional<std::string> read_footer(const std::string& zone_name) {
  std::ifstream file(zoneinfo_dir() + "/" + zone_name, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  const std::string data = content.str();
  // Byte 4 holds the format version, and files before version 2 have no footer. The size check
  // comes first so that this byte can be read.
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
  // Searching from the second to last byte skips the closing line feed and finds the one that
  // opens the footer.
  const std::size_t begin = data.rfind('\n', data.size() - 2);
  if (begin == std::string::npos) return std::nullopt;
  return data.substr(begin + 1, data.size() - begin - 2);
}

// Looks in the cache under a shared lock, and on a miss builds the entry with no lock held, so
// slow file reading does not block other threads. Entries are not removed, which keeps the
// returned reference valid.
const ZoneTail& zone_tail(const date::time_zone& zone) {
  static std::shared_mutex mutex;
  static std::map<std::string, std::unique_ptr<ZoneTail>, std::less<>> cache;
  {
    std::shared_lock lock(mutex);
    auto it = cache.find(zone.name());
    if (it != cache.end()) return *it->second;
  }
  auto tail = std::make_unique<ZoneTail>();
  try {
    // An instant far beyond the listed transitions falls into the last period, whose beginning is
    // the last transition.
    const auto far = date::sys_days{date::year{9999} / 1 / 1};
    tail->last_transition =
        std::chrono::duration_cast<std::chrono::seconds>(zone.get_info(far).begin.time_since_epoch()).count();
    if (auto footer = read_footer(std::string(zone.name()))) tail->rule = PosixParser(*footer).parse();
  } catch (...) {
    // The entry is stored even without a rule, so a zone that failed is not read again and keeps
    // the library's offset.
    tail->rule.reset();
  }
  std::unique_lock lock(mutex);
  // Another thread may have filled it meanwhile; either copy is the same.
  return *cache.try_emplace(std::string(zone.name()), std::move(tail)).first->second;
}

// The database is read once, on first use. Going through a guard of our own
// (rather than only the library's) also lets the thread sanitizer see that
// every thread reads it after it was built.
const date::tzdb& zone_database() {
  static const date::tzdb& database = date::get_tzdb();
  return database;
}

// locate_zone throws for an unknown name; the catch turns that, or a database that cannot be
// loaded, into a null pointer.
const date::time_zone* find_zone(std::string_view id) {
  if (id.empty()) return nullptr;
  try {
    (void)zone_database();
    return date::locate_zone(id);
  } catch (...) {
    return nullptr;
  }
}

// Archive times lie within years 1601 to 30828; anything beyond is looked up
// at the nearest end of this range, which the date library handles.
constexpr std::int64_t kEarliestZoneLookup = -62'135'596'800;  // 0001-01-01
constexpr std::int64_t kLatestZoneLookup = 1'000'000'000'000;  // year 33658

std::optional<std::int64_t> offset_in(const date::time_zone& zone, std::int64_t utc_seconds) {
  // Clamping affects just the lookup; callers still add the resulting offset to the unclamped
  // time.
  utc_seconds = std::clamp(utc_seconds, kEarliestZoneLookup, kLatestZoneLookup);
  try {
    const date::sys_seconds when{std::chrono::seconds{utc_seconds}};
    const date::sys_info info = zone.get_info(when);
    // Inside the listed transitions a zone with daylight saving changes its
    // offset within a year; only a longer stretch can lie past the end.
    constexpr std::int64_t kYear = 366 * kSecondsPerDay;
    const std::int64_t until = std::chrono::duration_cast<std::chrono::seconds>(info.end.time_since_epoch()).count();
    if (until > utc_seconds + kYear) {  // utc_seconds is clamped: no overflow
      const ZoneTail& tail = zone_tail(zone);
      // A long period can also lie between two listed transitions, so the rule is applied only
      // from the last transition on. Zones without daylight time keep the offset the library
      // reports.
      if (tail.rule && tail.rule->has_dst && utc_seconds >= tail.last_transition) {
        return posix_offset_at(*tail.rule, utc_seconds);
      }
    }
    return info.offset.count();
  } catch (...) {
    return std::nullopt;
  }
}

struct WindowsZone {
  std::string_view windows;
  std::string_view iana;
};

// Searched before ICU, so these names resolve the same way whatever mapping data ICU carries.
constexpr std::array<WindowsZone, 18> kWindowsZones = {{
    {"GMT Standard Time", "Europe/London"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
}};

}  // namespace

std::string format_user_datetime(const DateTime& instant, std::string_view style) {
  return format_wall_clock(instant.unix_seconds, style);
}

std::optional<std::string> windows_zone_to_iana(std::string_view windows_name) {
  for (const auto& row : kWindowsZones) {
    if (row.windows == windows_name) return std::string(row.iana);
  }
  // The rest of the Windows names, from ICU's copy of the CLDR mapping
  // (territory 001). Exact and case-sensitive like the table above.
  if (windows_name.empty()) return std::nullopt;
  // ICU functions do nothing when the status passed in already holds a failure, so it must start
  // as success.
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString id;
  icu::TimeZone::getIDForWindowsID(
      icu::UnicodeString::fromUTF8(icu::StringPiece(windows_name.data(), static_cast<std::int32_t>(windows_name.size()))),
      nullptr, id, status);
  // An unknown Windows name is not an error to ICU; it leaves the id empty, so both conditions are
  // tested.
  if (U_FAILURE(status) || id.isEmpty()) return std::nullopt;
  std::string iana;
  id.toUTF8String(iana);
  return iana;
}

std::optional<std::int64_t> zone_offset_seconds(std::string_view iana_zone, const DateTime& instant) {
  const date::time_zone* zone = find_zone(iana_zone);
  if (zone == nullptr) return std::nullopt;
  return offset_in(*zone, instant.unix_seconds);
}

// Tries the text as a Windows name first and otherwise as an IANA name. A missing instant gives a
// fixed text, and blank or "UTC" zone text skips the lookup.
std::string format_date_in_zone(const std::optional<DateTime>& instant, std::string_view zone_text,
                                std::string_view style) {
  if (!instant) return "Unknown Date";
  const std::string_view zone = trim_text(zone_text);
  if (zone.empty() || ascii_iequals(zone, "UTC")) return format_user_datetime(*instant, style);
  const std::optional<std::string> mapped = windows_zone_to_iana(zone);
  const std::optional<std::int64_t> offset = zone_offset_seconds(mapped ? *mapped : zone, *instant);
  // The zone is unknown or its lookup failed, so the time stays in UTC and the suffix tells the
  // reader it was not converted.
  if (!offset) return format_user_datetime(*instant, style) + " (UTC)";
  std::int64_t local = 0;
  // Signed overflow is undefined in C++, so the sum is checked; an instant at the edge of the
  // 64-bit range is written unshifted.
  if (__builtin_add_overflow(instant->unix_seconds, *offset, &local)) return format_user_datetime(*instant, style);
  return format_wall_clock(local, style);
}

// Writes the fraction with 3, 6 or 9 digits, the fewest that lose nothing: 500,000,000 ns gives
// ".500", 1,000 ns gives ".000001" and 1,500 ns gives ".000001500". A zero fraction is left out.
std::string format_utc_datetime(const DateTime& instant) {
  std::string text = format_wall_clock(instant.unix_seconds, "ISO");
  if (instant.nanoseconds != 0) {
    char fraction[16];
    const std::uint32_t ns = instant.nanoseconds;
    if (ns % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03u", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06u", ns / 1'000);
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09u", ns);
    }
    text += fraction;
  }
  return text + " UTC";
}

std::int64_t utc_year(const DateTime& instant) { return split_seconds(instant.unix_seconds).date.year; }

}  // namespace qx

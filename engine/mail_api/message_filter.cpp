#include "engine/mail_api/message_filter.h"

#include <cstdio>

#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

bool read_number(std::string_view text, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                 unsigned& out) {
  std::size_t digits = 0;
  out = 0;
  while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    out = out * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
    ++digits;
  }
  return digits >= min_digits;
}

// "%Y-%m-%d": a four-digit year, a month and a day of one or two digits.
std::optional<DateTime> parse_calendar_date(std::string_view text) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0;
  if (!read_number(text, pos, 4, 4, year) || pos >= text.size() || text[pos++] != '-' ||
      !read_number(text, pos, 1, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !read_number(text, pos, 1, 2, day) || pos != text.size())
    return std::nullopt;
  // Validated and converted through the RFC 3339 reader at midnight UTC.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT00:00:00Z", year, month, day);
  return datetime_from_rfc3339(buffer);
}

}  // namespace

std::optional<DateTime> parse_date_bound(std::string_view text) {
  text = trim_text(text);
  if (text.empty()) return std::nullopt;
  if (auto instant = datetime_from_rfc3339(text)) return instant;
  return parse_calendar_date(text);
}

bool is_filtered_out(const OutlookMessage& message, const ExportFilters& filters,
                     std::unordered_set<std::string>& seen_keys) {
  if (filters.export_only_attachments && message.attachments.empty()) return true;

  const std::optional<DateTime> submitted = message.submit_time();
  if (submitted) {
    if (filters.start_date) {
      if (auto start = parse_date_bound(*filters.start_date); start && *submitted < *start) return true;
    }
    if (filters.end_date) {
      if (auto end = parse_date_bound(*filters.end_date)) {
        // The whole end day passes, and so does the instant one day after a
        // date-time bound.
        DateTime last = *end;
        if (!__builtin_add_overflow(last.unix_seconds, kSecondsPerDay, &last.unix_seconds) && *submitted > last) {
          return true;
        }
      }
    }
  }

  if (!filters.exclude_duplicates) return false;
  // The model's key: the Internet message id, else enough of the item
  // (class, sender, subject, times, bodies) that distinct contacts, tasks
  // and notes without a message id never share one.
  return !seen_keys.insert(message.duplicate_key()).second;
}

}  // namespace qx

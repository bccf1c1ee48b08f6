/*
 * Builds the mailbox paths, APPEND flags and dates that an IMAP migration sends, and sorts error
 * texts into connection and sign-in trouble, without contacting a server. A destination root is
 * checked for control characters, trimmed, and then joined to folder names already freed of "/".
 * The functions keep no state between calls.
 */
#include "src/migrate_commands/imap_naming.h"

#include <cstdio>
#include <ctime>

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/mail_tags.h"

namespace qx {

namespace {

// Entries must be lower case: holds_any lowers the text it searches, not the words.
constexpr std::string_view kConnectionWords[] = {
    "eof",     "closed the connection", "unexpectedly",   "broken pipe",   "connection reset",
    "connection aborted", "timed out", "timeout",         "unexpected end", "not connected",
    "disconnected", "stream closed",   "not initialized", "try again"};
constexpr std::string_view kAuthWords[] = {"expired", "unauthorized", "authentication", "xoauth2",
                                           "invalid credentials"};

template <std::size_t N>
bool holds_any(std::string_view text, const std::string_view (&words)[N]) {
  const std::string lower = ascii_lowercase(text);
  for (std::string_view w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::optional<DateTime> date_prop(const OutlookMessage& message, PropTag tag) {
  auto it = message.properties.find(tag);
  if (it == message.properties.end()) return std::nullopt;
  return it->second.value.as_datetime();
}

}  // namespace

std::string imap_folder_name(std::string_view name) {
  std::string out = folder_file_name(name);
  // A "/" left inside a name would read as one more level of the target path.
  for (char& c : out)
    if (c == '/') c = '_';
  return out;
}

std::string imap_destination_root(std::string_view folder_name) {
  // White space goes first, so " /Migrated_PST/ " loses its blanks and then its slashes.
  return std::string(trim_slashes(trim_text(folder_name)));
}

std::optional<std::string> check_imap_destination_root(std::string_view folder_name) {
  // Unsigned, so that UTF-8 bytes such as 0xC3 0xB6 pass; as negative signed values they would
  // fall below 0x20 and be refused.
  for (unsigned char c : folder_name) {
    if (c < 0x20 || c == 0x7F)
      return std::string("The destination folder name holds a line break or control character.");
  }
  return std::nullopt;
}

std::string imap_target_path(std::string_view root, std::string_view relative, bool preserve_structure) {
  if (!preserve_structure) return root.empty() ? "INBOX" : std::string(root);
  if (!root.empty() && !relative.empty()) return std::string(root) + "/" + std::string(relative);
  if (!root.empty()) return std::string(root);
  if (!relative.empty()) return std::string(relative);
  return "INBOX";
}

std::string imap_append_flags(const OutlookMessage& message) {
  auto it = message.properties.find(tags::kMessageFlags);
  // The lowest bit decides: 0x11 is read, 0x10 is not, and a message without the property counts
  // as unread.
  const bool read = it != message.properties.end() && (it->second.value.as_i32_or(0) & 1) != 0;
  return read ? "(\\Seen)" : "()";
}

std::optional<std::string> imap_internal_date(const OutlookMessage& message) {
  std::optional<DateTime> when = date_prop(message, tags::kDeliveryTime);
  if (!when) when = date_prop(message, tags::kClientSubmitTime);
  if (!when) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(when->unix_seconds);
  std::tm tm{};
  // Broken down as UTC to match the fixed +0000 below. A time whose year does not fit yields no
  // date.
  if (!::gmtime_r(&t, &tm)) return std::nullopt;
  // Fixed English names, because strftime would follow the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d +0000", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

bool is_connection_error(std::string_view text) { return holds_any(text, kConnectionWords); }
bool is_auth_error(std::string_view text) { return holds_any(text, kAuthWords); }

}  // namespace qx

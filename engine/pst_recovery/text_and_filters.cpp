#include "engine/pst_recovery/text_and_filters.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <set>

#include "engine/common/charset.h"
#include "engine/common/html_text.h"
#include "engine/common/text_util.h"
#include "engine/mail_api/rtf_text.h"

namespace qx {

namespace {

bool iequal_prefix(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

const RE2& address_pattern() {
  static const RE2 pattern("([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)+)");
  return pattern;
}

// A header line: a field name of printable ASCII without colon or space,
// a colon, then the value.
bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 76) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= 32 || c >= 127) return false;
  }
  return true;
}

bool is_key_field(std::string_view line) {
  return iequal_prefix(line, "From") || iequal_prefix(line, "Subject") || iequal_prefix(line, "Message-ID");
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "[Day, ]DD Mon YYYY HH:MM[:SS] [+-]ZZZZ" and its usual variants.
std::optional<DateTime> parse_header_date(std::string_view value) {
  static const RE2 pattern("(\\d{1,2})\\s+([A-Za-z]{3})[A-Za-z]*\\s+(\\d{2,4})\\s+(\\d{1,2}):(\\d{2})(?::(\\d{2}))?"
                           "(?:\\s*([+-]\\d{4}))?");
  int day, year, hour, minute;
  std::string month, seconds, zone;
  if (!RE2::PartialMatch(value, pattern, &day, &month, &year, &hour, &minute, &seconds, &zone)) return std::nullopt;
  const auto it = std::find(kMonths.begin(), kMonths.end(), ascii_lowercase(month));
  if (it == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59) return std::nullopt;
  if (year < 100) year += year < 50 ? 2000 : 1900;
  const int second = seconds.empty() ? 0 : std::stoi(seconds);
  std::int64_t t = days_from_civil(year, static_cast<unsigned>(it - kMonths.begin() + 1), static_cast<unsigned>(day)) *
                       86400 +
                   hour * 3600 + minute * 60 + std::min(second, 60);
  if (!zone.empty()) {
    const int z = std::stoi(zone.substr(1));
    const int offset = (z / 100) * 3600 + (z % 100) * 60;
    t += zone[0] == '-' ? offset : -offset;
  }
  return DateTime{t, 0};
}

// The lines of a text, line ends dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Header fragments in one decoded text: `positions` maps text offsets back
// to file offsets (the text index times the unit width).
void fragments_in_text(std::string_view text, std::uint64_t base, std::size_t unit, std::size_t limit,
                       std::vector<HeaderFragment>& out) {
  // Candidate starts are lines beginning a key field: one pass from line
  // start to line start, whatever the number of keys.
  auto starts_key = [&](std::size_t at) {
    const std::string_view rest = text.substr(at);
    return rest.starts_with("From:") || rest.starts_with("Subject:") || rest.starts_with("Message-ID:") ||
           rest.starts_with("Received:") || rest.starts_with("Return-Path:");
  };
  auto next_candidate = [&](std::size_t from) -> std::size_t {
    if (from == 0) {
      if (starts_key(0)) return 0;
      from = 1;
    }
    while (from < text.size()) {
      // A line starts at `at` when the byte before it is a line end.
      const void* nl = std::memchr(text.data() + from - 1, '\n', text.size() - from + 1);
      if (!nl) return std::string_view::npos;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      if (at >= text.size()) return std::string_view::npos;
      if (starts_key(at)) return at;
      from = at + 1;
    }
    return std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    const std::size_t found = next_candidate(pos);
    if (found == std::string_view::npos) return;
    // Collect the header block from there.
    std::size_t at = found;
    std::size_t header_lines = 0;
    bool key = false;
    std::size_t end = at;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(at, line_end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (line[0] == ' ' || line[0] == '\t') {
        if (header_lines == 0) break;
      } else if (is_header_line(line)) {
        ++header_lines;
        key = key || is_key_field(line);
      } else {
        break;
      }
      end = line_end;
      at = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    if (header_lines >= 3 && key) {
      // The body: text after the blank line up to the next run of
      // unprintable bytes.
      std::size_t body_end = end;
      if (at < text.size()) {
        body_end = at;
        while (body_end < text.size()) {
          const unsigned char c = static_cast<unsigned char>(text[body_end]);
          if (c == 0 || (c < 32 && c != '\r' && c != '\n' && c != '\t')) break;
          ++body_end;
        }
      }
      HeaderFragment fragment;
      fragment.offset = base + found * unit;
      fragment.text = std::string(text.substr(found, body_end - found));
      out.push_back(std::move(fragment));
      pos = std::max(body_end, found + 1);
    } else {
      pos = found + 1;
    }
  }
}

}  // namespace

std::optional<std::string> header_field(std::string_view headers, std::string_view name) {
  const auto lines = split_lines(headers);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) break;
    if (!iequal_prefix(lines[i], name)) continue;
    std::string value(trim_text(lines[i].substr(name.size() + 1)));
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t');
         ++j) {
      value += ' ';
      value += trim_text(lines[j]);
    }
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> header_addresses(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  re2::StringPiece input(value.data(), value.size());
  std::string address;
  while (RE2::FindAndConsume(&input, address_pattern(), &address)) {
    if (seen.insert(ascii_lowercase(address)).second) out.push_back(address);
  }
  return out;
}

void clean_up_item_text(RecoveredItem& item, std::string_view transport_headers) {
  if (is_blank_text(item.plain_body)) {
    std::string text;
    if (!is_blank_text(item.html_body)) text = html_to_text(item.html_body);
    if (is_blank_text(text) && !item.rtf_body.empty())
      text = rtf_to_text(item.rtf_body);
    if (!is_blank_text(text)) item.plain_body = std::move(text);
  }
  if (transport_headers.empty()) return;
  if (item.sender.empty()) {
    if (auto from = header_field(transport_headers, "From")) {
      auto addresses = header_addresses(*from);
      if (!addresses.empty()) item.sender = addresses.front();
      if (item.sender_display_name.empty()) {
        std::string name(trim_text(from->substr(0, from->find('<'))));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        if (!name.empty() && name.find('@') == std::string::npos) item.sender_display_name = name;
      }
    }
  }
  if (item.recipients.empty() && item.to.empty() && item.cc.empty()) {
    if (auto to = header_field(transport_headers, "To")) item.to = header_addresses(*to);
    if (auto cc = header_field(transport_headers, "Cc")) item.cc = header_addresses(*cc);
  }
}

std::vector<HeaderFragment> find_header_fragments(std::span<const std::uint8_t> bytes, std::uint64_t base,
                                                  std::size_t limit) {
  std::vector<HeaderFragment> out;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fragments_in_text(text, base, 1, limit, out);
  // UTF-16LE text: every other byte zero. Take the low bytes of both
  // alignments where the text is mostly ASCII.
  for (std::size_t phase = 0; phase < 2 && out.size() < limit; ++phase) {
    const std::size_t count = bytes.size() > phase ? (bytes.size() - phase) / 2 : 0;
    std::string narrow(count, '\0');
    const std::uint8_t* in = bytes.data() + phase;
    for (std::size_t j = 0; j < count; ++j)
      narrow[j] = in[2 * j + 1] == 0 ? static_cast<char>(in[2 * j]) : '\0';
    fragments_in_text(narrow, base + phase, 2, limit, out);
  }
  return out;
}

RecoveredItem item_from_header_fragment(const HeaderFragment& fragment) {
  RecoveredItem item;
  item.deleted = true;
  item.message_class = "IPM.Note";
  std::string_view text = fragment.text;
  std::size_t split = text.find("\r\n\r\n");
  std::size_t skip = 4;
  if (split == std::string_view::npos) {
    split = text.find("\n\n");
    skip = 2;
  }
  const std::string_view headers = split == std::string_view::npos ? text : text.substr(0, split);
  const std::string body = split == std::string_view::npos ? std::string() : std::string(text.substr(split + skip));
  item.subject = utf8_sanitize(header_field(headers, "Subject").value_or(""));
  if (auto date = header_field(headers, "Date")) item.date = parse_header_date(*date);
  item.plain_body = utf8_sanitize(body);
  clean_up_item_text(item, headers);
  item.properties[0x007D001F] = PropEntry{utf8_sanitize(headers), 0x007D001F};
  if (auto id = header_field(headers, "Message-ID"))
    item.properties[0x1035001F] = PropEntry{utf8_sanitize(*id), 0x1035001F};
  return item;
}

}  // namespace qx

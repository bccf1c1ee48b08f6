/*
 * Converts stored property values to text, bytes, numbers, flags and instants, and looks them up
 * in bags and table rows. Each PropValue accessor switches on the kind held and hands the work to
 * small helpers above it; a kind with no rule gives none or the caller's fallback. Instants pass
 * through DateTime, with FILETIME ticks and RFC 3339 text as the two outside forms. The lookups at
 * the end build on these conversions and try several tags in a fixed order, so the first usable
 * value wins. Nothing here keeps state between calls.
 */
#include "engine/common/props.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/common/binary_reader.h"
#include "engine/common/charset.h"
#include "engine/common/civil_date.h"

namespace qx {

namespace {

// A FILETIME tick is 100 ns, which makes ten million of them a second.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochDeltaSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01

template <typename T>
std::string decimal(T value) {
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room and
  // ec needs no check.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// Shortest text that reads back as the same value, never in exponent form.
template <typename F>
std::string float_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny
  // values need over 300 zeros after it.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

// Optional sign and ASCII digits only, after trimming; must fit T.
template <typename T>
std::optional<T> parse_text_integer(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  T value = 0;
  // "-12" goes 0, -1, -12 and is returned as it stands; "12" takes the same path and is negated at
  // the end. Any other character, or a step that overflows T, gives none.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
    if (__builtin_sub_overflow(value, static_cast<T>(c - '0'), &value)) return std::nullopt;
  }
  if (!negative) {
    // The minimum has no positive counterpart. For 32 bits, "2147483648" accumulates to
    // -2147483648 and is refused here, while "-2147483648" is accepted.
    if (value == std::numeric_limits<T>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// True for the word "true" in any ASCII case, after trimming. Other text, "1" and "yes" included,
// is false, not an error.
bool text_boolean(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::string upper_hex(const Binary& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string guid_text(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[guid.bytes[i] >> 4]);
    out.push_back(kDigits[guid.bytes[i] & 0xF]);
  }
  return out;
}

Binary guid_windows_layout(const Guid& guid) {
  // Windows keeps the first three GUID fields little-endian, so those bytes are reversed within
  // each field: 00 02 03 28 at the start becomes 28 03 02 00. The last eight bytes keep their
  // order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Binary out(16);
  for (int i = 0; i < 16; ++i) out[i] = guid.bytes[kOrder[i]];
  return out;
}

// Reads exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos > text.size() || text.size() - pos < count) return false;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // pos and out change only once all the digits have been read, so a failed call leaves both as
  // they were.
  pos += count;
  out = value;
  return true;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// ---- conversions -----------------------------------------------------------

std::optional<DateTime> datetime_from_filetime(std::int64_t ticks) {
  // Zero and negative ticks count as no date. Past this point the remainder below cannot be
  // negative, so nanoseconds stays within range.
  if (ticks <= 0) return std::nullopt;
  DateTime out;
  // 116,444,736,000,000,000 ticks are 11,644,473,600 seconds, which gives Unix second 0.
  out.unix_seconds = ticks / kTicksPerSecond - kEpochDeltaSeconds;
  out.nanoseconds = static_cast<std::uint32_t>((ticks % kTicksPerSecond) * 100);
  return out;
}

std::int64_t datetime_to_filetime(const DateTime& instant) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t bracket;
  // The delta is positive, so this sum can overflow only upwards. The product below can overflow
  // either way and takes its limit from the sign of bracket.
  if (__builtin_add_overflow(instant.unix_seconds, kEpochDeltaSeconds, &bracket)) return kMax;
  std::int64_t product;
  if (__builtin_mul_overflow(bracket, kTicksPerSecond, &product)) return bracket >= 0 ? kMax : kMin;
  std::int64_t sum;
  // A tick holds 100 ns, so the last two digits of the nanoseconds are dropped: 199 ns adds one
  // tick.
  if (__builtin_add_overflow(product, static_cast<std::int64_t>(instant.nanoseconds / 100), &sum)) return kMax;
  return sum;
}

std::string datetime_to_rfc3339(const DateTime& instant) {
  // Rounding down, not towards zero, keeps second_of_day in 0 .. 86399 before 1970 too: Unix
  // second -1 is day -1, second 86399, shown as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(instant.unix_seconds, 86400);
  const std::int64_t second_of_day = instant.unix_seconds - days * 86400;
  const CivilDate civil = civil_from_days(days);
  char buffer[96];
  const auto hh = static_cast<int>(second_of_day / 3600);
  const auto mm = static_cast<int>(second_of_day / 60 % 60);
  const auto ss = static_cast<int>(second_of_day % 60);
  int n = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(civil.year), civil.month, civil.day, hh, mm, ss);
  std::string out(buffer, static_cast<std::size_t>(n));
  const std::uint32_t ns = instant.nanoseconds;
  if (ns != 0) {
    // The fraction takes 3, 6 or 9 digits, the fewest of these that lose nothing: 500,000,000 ns
    // gives .500, 120,000 ns gives .000120 and 1,500 ns gives .000001500.
    if (ns % 1'000'000 == 0) n = std::snprintf(buffer, sizeof buffer, ".%03u", ns / 1'000'000);
    else if (ns % 1'000 == 0) n = std::snprintf(buffer, sizeof buffer, ".%06u", ns / 1'000);
    else n = std::snprintf(buffer, sizeof buffer, ".%09u", ns);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::optional<DateTime> datetime_from_rfc3339(std::string_view text) {
  text = trim_unicode_space(text);
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect_char(text, pos, '-') || !read_digits(text, pos, 2, day))
    return std::nullopt;
  // A space or a small t may stand in place of the T.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect_char(text, pos, ':') || !read_digits(text, pos, 2, second))
    return std::nullopt;
  std::uint32_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read past but dropped, so the fraction is cut, not rounded, and
      // cannot overflow.
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (std::size_t d = digits; d < 9; ++d) nanoseconds *= 10;
  }
  std::int64_t offset_seconds = 0;
  // The zone is required; a time without one names no instant.
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const bool negative = text[pos] == '-';
    ++pos;
    unsigned oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, hence the subtraction below:
    // 12:00:00+02:00 is 10:00:00 UTC.
    offset_seconds = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Second 60 is let through for leap seconds. The sum below carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  DateTime out;
  out.unix_seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  out.nanoseconds = nanoseconds;
  return out;
}

std::optional<Binary> PropValue::to_bytes() const {
  // Text gives its stored bytes with no terminator added, and a GUID is put into Windows layout.
  // Numbers, flags and instants have no byte form here and give none.
  switch (kind()) {
    case PropKind::String: {
      const auto& s = std::get<std::string>(storage_);
      return Binary(s.begin(), s.end());
    }
    case PropKind::Binary: return std::get<Binary>(storage_);
    case PropKind::Guid: return guid_windows_layout(std::get<Guid>(storage_));
    default: return std::nullopt;
  }
}

std::optional<std::string> PropValue::to_text(PropTag tag) const {
  switch (kind()) {
    case PropKind::Null: return std::nullopt;
    case PropKind::Bool: return std::string(std::get<bool>(storage_) ? "true" : "false");
    case PropKind::I16: return decimal(std::get<std::int16_t>(storage_));
    case PropKind::I32: return decimal(std::get<std::int32_t>(storage_));
    case PropKind::I64: return decimal(std::get<std::int64_t>(storage_));
    case PropKind::U32: return decimal(std::get<std::uint32_t>(storage_));
    case PropKind::U64: return decimal(std::get<std::uint64_t>(storage_));
    case PropKind::F32: return float_text(std::get<float>(storage_));
    case PropKind::F64: return float_text(std::get<double>(storage_));
    case PropKind::String: return std::get<std::string>(storage_);
    case PropKind::Binary: {
      const auto& bytes = std::get<Binary>(storage_);
      // An entry id is an identifier, not text, so it is shown as hex; under other tags binary
      // data is decoded as UTF-16LE. The tag passed in therefore decides the result for the same
      // bytes.
      if (tag == kPrEntryId) return upper_hex(bytes);
      return decode_utf16le_text(bytes);
    }
    case PropKind::DateTime: return datetime_to_rfc3339(std::get<DateTime>(storage_));
    case PropKind::Guid: return guid_text(std::get<Guid>(storage_));
  }
  return std::nullopt;
}

std::optional<DateTime> PropValue::as_datetime() const {
  switch (kind()) {
    // A 64-bit integer is taken as FILETIME ticks, not as Unix seconds.
    case PropKind::I64: return datetime_from_filetime(std::get<std::int64_t>(storage_));
    case PropKind::String: return datetime_from_rfc3339(std::get<std::string>(storage_));
    case PropKind::DateTime: return std::get<DateTime>(storage_);
    default: return std::nullopt;
  }
}

std::int32_t PropValue::as_i32_or(std::int32_t fallback) const {
  switch (kind()) {
    case PropKind::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case PropKind::I16: return std::get<std::int16_t>(storage_);
    case PropKind::I32: return std::get<std::int32_t>(storage_);
    // Wider values keep their low 32 bits instead of falling back or saturating: 4,294,967,297
    // gives 1, and an unsigned 4,294,967,295 gives -1.
    case PropKind::I64: return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<std::int64_t>(storage_)));
    case PropKind::U32: return static_cast<std::int32_t>(std::get<std::uint32_t>(storage_));
    case PropKind::U64: return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::get<std::uint64_t>(storage_)));
    // Text that is no integer, or does not fit 32 bits, gives the fallback; it is not cut down as
    // the 64-bit kinds are.
    case PropKind::String: return parse_text_integer<std::int32_t>(std::get<std::string>(storage_)).value_or(fallback);
    default: return fallback;
  }
}

std::int64_t PropValue::as_i64_or(std::int64_t fallback) const {
  switch (kind()) {
    case PropKind::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case PropKind::I16: return std::get<std::int16_t>(storage_);
    case PropKind::I32: return std::get<std::int32_t>(storage_);
    case PropKind::I64: return std::get<std::int64_t>(storage_);
    case PropKind::U32: return std::get<std::uint32_t>(storage_);
    case PropKind::U64: return static_cast<std::int64_t>(std::get<std::uint64_t>(storage_));
    case PropKind::String: return parse_text_integer<std::int64_t>(std::get<std::string>(storage_)).value_or(fallback);
    // An instant becomes FILETIME ticks, the same unit as_datetime expects of an I64, so the two
    // agree.
    case PropKind::DateTime: return datetime_to_filetime(std::get<DateTime>(storage_));
    default: return fallback;
  }
}

bool PropValue::as_bool_or(bool fallback) const {
  switch (kind()) {
    case PropKind::Bool: return std::get<bool>(storage_);
    case PropKind::I16: return std::get<std::int16_t>(storage_) != 0;
    case PropKind::I32: return std::get<std::int32_t>(storage_) != 0;
    case PropKind::I64: return std::get<std::int64_t>(storage_) != 0;
    // Text does not reach the fallback: "yes" is false even when the fallback is true.
    case PropKind::String: return text_boolean(std::get<std::string>(storage_));
    default: return fallback;
  }
}

// ---- lookups ---------------------------------------------------------------

std::uint16_t known_property_type(const PropEntry& entry) {
  const std::uint16_t type = prop_type_of(entry.tag);
  // The 0x10xx and 0x11xx cases are multi-valued types, the single type with kMultiValued set:
  // 0x1102 is 0x1000 with kBinary 0x0102.
  switch (type) {
    case 0x0001: case 0x0002: case 0x0003: case 0x0004: case 0x0005: case 0x0006: case 0x0007:
    case 0x000A: case 0x000B: case 0x000D: case 0x0014: case 0x001E: case 0x001F: case 0x0040:
    case 0x0048: case 0x0102:
    case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007:
    case 0x1014: case 0x101E: case 0x101F: case 0x1040: case 0x1048: case 0x1102:
      return type;
    default: return 0;
  }
}

std::string props_get_text(const PropertyBag& bag, PropTag tag, std::string_view fallback) {
  const PropTag high = tag & 0xFFFF0000u;
  // The exact tag comes first, then the same property id as 8-bit text and as Unicode. For
  // 0x00370102 the order is 0x00370102, 0x0037001E, 0x0037001F. An entry whose text is empty or
  // none does not end the search.
  for (PropTag candidate : {tag, high | 0x001Eu, high | 0x001Fu}) {
    auto it = bag.find(candidate);
    if (it == bag.end()) continue;
    auto text = it->second.value.to_text(it->second.tag);
    if (text && !text->empty()) return std::move(*text);
  }
  return std::string(fallback);
}

// Accepts 32-bit integers and text that is not empty. An empty string counts as missing, which
// lets props_get_string_or go on to its next candidate tag.
std::optional<std::string> props_get_string(const TableRow& row, PropTag tag) {
  auto it = row.find(tag);
  if (it == row.end()) return std::nullopt;
  const PropValue& value = it->second;
  if (const auto* v = value.get_if<std::int32_t>()) return decimal(*v);
  if (const auto* v = value.get_if<std::uint32_t>()) return decimal(*v);
  if (const auto* v = value.get_if<std::string>(); v && !v->empty()) return *v;
  return std::nullopt;
}

std::string props_get_string_or(const TableRow& row, PropTag tag, std::string_view fallback) {
  const PropTag high = tag & 0xFFFF0000u;
  for (PropTag candidate : {tag, high | 0x001Eu, high | 0x001Fu}) {
    if (auto text = props_get_string(row, candidate)) return std::move(*text);
  }
  return std::string(fallback);
}

// Zero means no id at each step, so a row id that is present but zero, or held as another kind,
// passes the search on to the next source.
std::uint32_t row_nid(const TableRow& row) {
  auto id_of = [&](PropTag tag) -> std::uint32_t {
    auto it = row.find(tag);
    if (it == row.end()) return 0;
    if (const auto* v = it->second.get_if<std::int32_t>()) return static_cast<std::uint32_t>(*v);
    if (const auto* v = it->second.get_if<std::uint32_t>()) return *v;
    return 0;
  };
  // Key 0 is where the table reader may attach the row id, so it is asked before the stored
  // columns.
  if (std::uint32_t id = id_of(0)) return id;
  if (std::uint32_t id = id_of(kPidTagLtpRowId)) return id;
  auto it = row.find(kPrEntryId);
  if (it != row.end()) {
    // The node id is the little-endian 32-bit number at bytes 20 to 23 of the entry id, after 4
    // bytes of flags and a 16-byte identifier, so anything shorter than 24 bytes is passed over.
    if (const auto* bytes = it->second.get_if<Binary>(); bytes && bytes->size() >= 24) {
      return load_le<std::uint32_t>(bytes->data() + 20);
    }
  }
  return 0;
}

}  // namespace qx

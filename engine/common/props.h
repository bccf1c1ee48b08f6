// MAPI property tags, values and the bags that hold them.
//
// Every property the engine reads, builds or writes travels as a PropValue
// under a PropTag. The accessors below never fail: a value that cannot give
// what is asked returns none or the caller's default. Their conversion rules
// are observable (every date, count and flag shown passes through them), so
// keep them exact.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx {

// Property id in the high 16 bits, MAPI property type in the low 16 bits.
using PropTag = std::uint32_t;

namespace prop_type {
inline constexpr std::uint16_t kNull = 0x0001;
inline constexpr std::uint16_t kShort = 0x0002;
inline constexpr std::uint16_t kLong = 0x0003;
inline constexpr std::uint16_t kFloat = 0x0004;
inline constexpr std::uint16_t kDouble = 0x0005;
inline constexpr std::uint16_t kCurrency = 0x0006;
inline constexpr std::uint16_t kAppTime = 0x0007;
inline constexpr std::uint16_t kError = 0x000A;
inline constexpr std::uint16_t kBoolean = 0x000B;
inline constexpr std::uint16_t kObject = 0x000D;
inline constexpr std::uint16_t kI8 = 0x0014;
inline constexpr std::uint16_t kString8 = 0x001E;
inline constexpr std::uint16_t kUnicode = 0x001F;
inline constexpr std::uint16_t kSysTime = 0x0040;
inline constexpr std::uint16_t kClsid = 0x0048;
inline constexpr std::uint16_t kBinary = 0x0102;
inline constexpr std::uint16_t kMultiValued = 0x1000;
}  // namespace prop_type

constexpr std::uint16_t prop_type_of(PropTag tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }
constexpr std::uint16_t prop_id_of(PropTag tag) { return static_cast<std::uint16_t>(tag >> 16); }
constexpr PropTag make_prop_tag(std::uint16_t id, std::uint16_t type) { return (PropTag{id} << 16) | type; }

inline constexpr PropTag kPrEntryId = 0x0FFF0102;
inline constexpr PropTag kPidTagLtpRowId = 0x67F20003;

// A UTC instant with nanosecond precision over the whole FILETIME range.
struct DateTime {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0 .. 999,999,999

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// 16 bytes in RFC 4122 order (first three fields big-endian).
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

using Binary = std::vector<std::uint8_t>;

// The kinds, in this order; the kind code is the variant index.
enum class PropKind : std::uint8_t {
  Null = 0, Bool, I16, I32, I64, U32, U64, F32, F64, String, Binary, DateTime, Guid,
};

class PropValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int16_t, std::int32_t, std::int64_t, std::uint32_t,
                               std::uint64_t, float, double, std::string, Binary, DateTime, Guid>;

  PropValue() = default;
  template <typename T>
    requires std::is_constructible_v<Storage, T&&>
  PropValue(T&& value) : storage_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)
  PropValue(const char* text) : storage_(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  PropKind kind() const { return static_cast<PropKind>(storage_.index()); }
  bool is_null() const { return storage_.index() == 0; }
  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&storage_); }

  // Conversions; see props.cpp for the rule of each kind.
  std::optional<Binary> to_bytes() const;
  std::optional<std::string> to_text(PropTag tag) const;
  std::optional<DateTime> as_datetime() const;
  std::int32_t as_i32_or(std::int32_t fallback) const;
  std::int64_t as_i64_or(std::int64_t fallback) const;
  bool as_bool_or(bool fallback) const;

  friend bool operator==(const PropValue&, const PropValue&) = default;

 private:
  Storage storage_;
};

// One stored property: the value and the full tag it was stored under (its
// type bits exactly as the file or the caller gave them).
struct PropEntry {
  PropValue value;
  PropTag tag = 0;
  friend bool operator==(const PropEntry&, const PropEntry&) = default;
};

// Ascending by tag, one entry per tag; the key always equals entry.tag.
using PropertyBag = std::map<PropTag, PropEntry>;

// Ascending by tag; key 0 may hold the row id the table reader attaches.
using TableRow = std::map<PropTag, PropValue>;

// Low 16 bits of the entry's tag when it is a type the writers can encode,
// else 0.
std::uint16_t known_property_type(const PropEntry& entry);

std::string props_get_text(const PropertyBag& bag, PropTag tag, std::string_view fallback);
std::optional<std::string> props_get_string(const TableRow& row, PropTag tag);
std::string props_get_string_or(const TableRow& row, PropTag tag, std::string_view fallback);
// The node id the row describes (row id, PidTagLtpRowId, then PR_ENTRYID), or 0.
std::uint32_t row_nid(const TableRow& row);

// FILETIME (100 ns ticks since 1601) to an instant; none when ticks <= 0.
std::optional<DateTime> datetime_from_filetime(std::int64_t ticks);
// Instant to FILETIME ticks, saturating.
std::int64_t datetime_to_filetime(const DateTime& instant);
// RFC 3339 in UTC with "+00:00" and a fraction only when not zero.
std::string datetime_to_rfc3339(const DateTime& instant);
// Parses an RFC 3339 date-time (after trimming white space); none otherwise.
std::optional<DateTime> datetime_from_rfc3339(std::string_view text);

}  // namespace qx

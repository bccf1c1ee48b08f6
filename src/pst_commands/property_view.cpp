#include "src/pst_commands/property_view.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "engine/common/text_util.h"

namespace qx {
namespace {

struct NamedId {
  std::uint16_t id;
  std::string_view name;
};

// Sorted by id.
constexpr std::array<NamedId, 60> kPropertyNames = {{
    {0x0017, "PR_IMPORTANCE"},
    {0x001A, "PR_MESSAGE_CLASS"},
    {0x0026, "PR_PRIORITY"},
    {0x0037, "PR_SUBJECT"},
    {0x0039, "PR_CLIENT_SUBMIT_TIME"},
    {0x003B, "PR_SENT_REPRESENTING_SEARCH_KEY"},
    {0x003D, "PR_SUBJECT_PREFIX"},
    {0x0040, "PR_RECEIVED_BY_NAME"},
    {0x0042, "PR_SENT_REPRESENTING_NAME"},
    {0x0064, "PR_SENT_REPRESENTING_ADDRTYPE"},
    {0x0065, "PR_SENT_REPRESENTING_EMAIL_ADDRESS"},
    {0x0070, "PR_CONVERSATION_TOPIC"},
    {0x0071, "PR_CONVERSATION_INDEX"},
    {0x0075, "PR_RECEIVED_BY_ADDRTYPE"},
    {0x0076, "PR_RECEIVED_BY_EMAIL_ADDRESS"},
    {0x007D, "PR_TRANSPORT_MESSAGE_HEADERS"},
    {0x0C19, "PR_SENDER_ENTRYID"},
    {0x0C1A, "PR_SENDER_NAME"},
    {0x0C1D, "PR_SENDER_SEARCH_KEY"},
    {0x0C1E, "PR_SENDER_ADDRTYPE"},
    {0x0C1F, "PR_SENDER_EMAIL_ADDRESS"},
    {0x0E02, "PR_DISPLAY_BCC"},
    {0x0E03, "PR_DISPLAY_CC"},
    {0x0E04, "PR_DISPLAY_TO"},
    {0x0E06, "PR_MESSAGE_DELIVERY_TIME"},
    {0x0E07, "PR_MESSAGE_FLAGS"},
    {0x0E08, "PR_MESSAGE_SIZE"},
    {0x0E1B, "PR_HASATTACH"},
    {0x0E1D, "PR_NORMALIZED_SUBJECT"},
    {0x0E20, "PR_ATTACH_SIZE"},
    {0x0FF4, "PR_ACCESS"},
    {0x0FF7, "PR_ACCESS_LEVEL"},
    {0x0FF9, "PR_RECORD_KEY"},
    {0x0FFE, "PR_OBJECT_TYPE"},
    {0x0FFF, "PR_ENTRYID"},
    {0x1000, "PR_BODY"},
    {0x1009, "PR_RTF_COMPRESSED"},
    {0x1013, "PR_BODY_HTML"},
    {0x1035, "PR_INTERNET_MESSAGE_ID"},
    {0x1042, "PR_IN_REPLY_TO_ID"},
    {0x3001, "PR_DISPLAY_NAME"},
    {0x3007, "PR_CREATION_TIME"},
    {0x3008, "PR_LAST_MODIFICATION_TIME"},
    {0x39FE, "PR_SMTP_ADDRESS"},
    {0x3A08, "PR_BUSINESS_TELEPHONE_NUMBER"},
    {0x3A16, "PR_COMPANY_NAME"},
    {0x3A17, "PR_TITLE"},
    {0x3A1C, "PR_MOBILE_TELEPHONE_NUMBER"},
    {0x3FDE, "PR_INTERNET_CPID"},
    {0x3FFD, "PR_MESSAGE_CODEPAGE"},
    {0x5D01, "PR_SENDER_SMTP_ADDRESS"},
    {0x8083, "DISPID_EMAIL1_EMAIL_ADDRESS"},
    {0x8093, "DISPID_EMAIL2_EMAIL_ADDRESS"},
    {0x8101, "DISPID_TASK_STATUS"},
    {0x8102, "DISPID_TASK_PERCENT_COMPLETE"},
    {0x8104, "DISPID_TASK_START_DATE"},
    {0x8105, "DISPID_TASK_DUE_DATE"},
    {0x8208, "DISPID_APPOINTMENT_LOCATION"},
    {0x820D, "DISPID_APPOINTMENT_START_WHOLE"},
    {0x820E, "DISPID_APPOINTMENT_END_WHOLE"},
}};

// The shortest digits that read back as the same value, in plain decimal
// notation from 1e-6 up to below 1e21 (0.000001, 0.5, 100, an integral value
// without a fractional part) and in scientific notation beyond (1e+64,
// 5e-324), where plain digits would run past any row.
template <typename Float>
std::string shortest_decimal(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (written.ec != std::errc{}) return "(null)";  // 64 bytes hold any float's shortest form
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (e == std::string_view::npos || exponent < -6 || exponent >= 21) return std::string(text);
  std::string digits;
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  std::string out = text.starts_with('-') ? "-" : "";
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string with_pattern(std::int64_t decimal, std::uint32_t pattern) {
  return std::to_string(decimal) + " (" + hex_text(pattern, 8) + ")";
}

std::string guid_text(const Guid& guid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < guid.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[guid.bytes[i] >> 4];
    out += kDigits[guid.bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string hex_text(std::uint64_t value, int digits) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

std::string property_tag_name(std::uint16_t id) {
  auto it = std::lower_bound(kPropertyNames.begin(), kPropertyNames.end(), id,
                             [](const NamedId& entry, std::uint16_t wanted) { return entry.id < wanted; });
  if (it != kPropertyNames.end() && it->id == id) return std::string(it->name);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, id < 0x8000 ? "PTAG_0x%04X" : "PTAG_NAMED_0x%04X", id);
  return buffer;
}

std::string_view property_type_name(std::uint16_t type) {
  switch (type) {
    case 0x0001: return "PT_NULL";
    case 0x0002: return "PT_I2";
    case 0x0003: return "PT_LONG";
    case 0x0004: return "PT_R4";
    case 0x0005: return "PT_DOUBLE";
    case 0x000B: return "PT_BOOLEAN";
    case 0x000D: return "PT_OBJECT";
    case 0x0014: return "PT_I8";
    case 0x001E: return "PT_STRING8";
    case 0x001F: return "PT_UNICODE";
    case 0x0040: return "PT_SYSTIME";
    case 0x0048: return "PT_CLSID";
    case 0x0102: return "PT_BINARY";
    case 0x101E: return "PT_MV_STRING8";
    case 0x101F: return "PT_MV_UNICODE";
    case 0x1102: return "PT_MV_BINARY";
    default: return "PT_UNSPECIFIED";
  }
}

std::vector<std::string> hex_byte_strings(std::span<const std::uint8_t> bytes, std::size_t max_count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<std::string> out;
  std::size_t n = std::min(bytes.size(), max_count);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back({kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0F]});
  return out;
}

std::string property_value_text(const PropValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "(null)"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int16_t v) const { return std::to_string(v); }
    std::string operator()(std::int32_t v) const { return with_pattern(v, static_cast<std::uint32_t>(v)); }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint32_t v) const { return with_pattern(v, v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(float v) const { return shortest_decimal(v); }
    std::string operator()(double v) const { return shortest_decimal(v); }
    std::string operator()(const std::string& v) const {
      std::string text;
      text.reserve(v.size());
      for (char c : v) {
        if (c != '\0') text += c;
      }
      std::size_t characters = utf8_length(text);
      if (characters <= 500) return text;
      std::string cut = text.substr(0, utf8_prefix_bytes(text, 500));
      return cut + "... (" + std::to_string(characters) + " chars)";
    }
    std::string operator()(const Binary& v) const {
      std::string text = "[" + std::to_string(v.size()) + " bytes]";
      for (const std::string& pair : hex_byte_strings(v, 32)) text += " " + pair;
      if (v.size() > 32) text += " ...";
      return v.empty() ? text + " " : text;
    }
    std::string operator()(const DateTime& v) const { return datetime_to_rfc3339(v); }
    std::string operator()(const Guid& v) const { return guid_text(v); }
  };
  return std::visit(Visitor{}, value.storage());
}

nlohmann::json property_rows(const PropertyBag& properties) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [tag, entry] : properties) {
    rows.push_back({{"name", property_tag_name(prop_id_of(tag))},
                    {"propId", hex_text(prop_id_of(tag), 4)},
                    {"tag", hex_text(tag, 8)},
                    {"type", std::string(property_type_name(prop_type_of(tag)))},
                    {"value", property_value_text(entry.value)}});
  }
  return rows;
}

}  // namespace qx

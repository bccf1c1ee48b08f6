#include "engine/ltp/ltp_value_writer.h"

#include "engine/common/entry_id.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace qx {

namespace {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string two(unsigned v) {
  char b[3] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10), 0};
  return b;
}

// Proleptic Gregorian civil date from days since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  // At most two output bytes per input byte, except 4-byte sequences (one
  // surrogate pair for four bytes): the buffer is sized once.
  std::vector<std::uint8_t> out(text.size() * 2);
  std::uint8_t* o = out.data();
  auto put = [&o](std::uint32_t unit) {
    o[0] = static_cast<std::uint8_t>(unit);
    o[1] = static_cast<std::uint8_t>(unit >> 8);
    o += 2;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
#if defined(__SSE2__)
    // Up to sixteen ASCII bytes at a time: each becomes its byte and a zero.
    // All sixteen are widened; the output past the ASCII ones (within the
    // buffer, which holds two bytes per input byte) is overwritten next.
    if (c < 0x80 && end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(chunk, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi8(chunk, zero));
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
      const int ascii = high == 0 ? 16 : std::countr_zero(high);
      p += ascii;
      o += 2 * ascii;
      continue;
    }
#endif
    if (c < 0x80) {
      put(c);
      ++p;
      continue;
    }
    std::size_t need = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      need = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      need = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      need = 3;
    } else {
      put(0xFFFD);
      ++p;
      continue;
    }
    if (static_cast<std::size_t>(end - p) <= need) {
      put(0xFFFD);
      break;
    }
    bool ok = true;
    for (std::size_t i = 1; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = cp << 6 | (p[i] & 0x3F);
    }
    if (!ok) {
      put(0xFFFD);
      ++p;
      continue;
    }
    p += need + 1;
    const bool overlong = (need == 1 && cp < 0x80) || (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::int64_t writer_filetime(const DateTime& instant) {
  constexpr std::int64_t kEpochShift = 11644473600;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(instant.unix_seconds, kEpochShift, &seconds)) return instant.unix_seconds > 0 ? kMax : kMin;
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{10'000'000}, &ticks)) return seconds >= 0 ? kMax : kMin;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(ticks, static_cast<std::int64_t>(instant.nanoseconds / 100), &sum)) return kMax;
  return sum;
}

std::optional<std::int64_t> writer_integer(const PropValue& value) {
  using R = std::optional<std::int64_t>;
  return std::visit(
      [](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return std::nullopt;
          if (v >= 9.2e18 || v <= -9.2e18) return std::nullopt;
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return parse_decimal(v);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return writer_filetime(v);
        } else {
          return std::nullopt;
        }
      },
      value.storage());
}

std::uint32_t writer_inline_value(std::uint16_t type, const PropValue& value) {
  if (const auto* bytes = value.get_if<Binary>(); bytes && bytes->size() >= 4 && type != prop_type::kBoolean) {
    // Raw 4 bytes handed over by the reader for a type it does not decode.
    return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
           static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
  }
  switch (type) {
    case prop_type::kBoolean: {
      if (const auto* text = value.get_if<std::string>()) {
        std::string lower;
        for (char c : *text)
          if (c != ' ' && c != '\t') lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return lower == "true" || lower == "1" ? 1 : 0;
      }
      return writer_integer(value).value_or(0) != 0 ? 1 : 0;
    }
    case prop_type::kFloat: {
      float f = 0;
      if (const auto* v = value.get_if<float>()) f = *v;
      else if (const auto* d = value.get_if<double>()) f = static_cast<float>(*d);
      else f = static_cast<float>(writer_integer(value).value_or(0));
      return std::bit_cast<std::uint32_t>(f);
    }
    case prop_type::kShort:
      return static_cast<std::uint16_t>(writer_integer(value).value_or(0));
    case prop_type::kNull:
      return 0;
    default:
      return static_cast<std::uint32_t>(writer_integer(value).value_or(0));
  }
}

std::uint64_t writer_fixed8_value(std::uint16_t type, const PropValue& value) {
  if (const auto* bytes = value.get_if<Binary>(); bytes && bytes->size() >= 8) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | (*bytes)[static_cast<std::size_t>(i)];
    return v;
  }
  if (type == prop_type::kDouble || type == prop_type::kAppTime) {
    double d = 0;
    if (const auto* v = value.get_if<double>()) d = *v;
    else if (const auto* f = value.get_if<float>()) d = *f;
    else if (const auto* s = value.get_if<std::string>()) d = std::strtod(s->c_str(), nullptr);
    else d = static_cast<double>(writer_integer(value).value_or(0));
    return std::bit_cast<std::uint64_t>(d);
  }
  if (type == prop_type::kSysTime) {
    if (const auto* dt = value.get_if<DateTime>()) return static_cast<std::uint64_t>(writer_filetime(*dt));
  }
  return static_cast<std::uint64_t>(writer_integer(value).value_or(0));
}

std::optional<std::string> writer_text(const PropValue& value) {
  using R = std::optional<std::string>;
  return std::visit(
      [](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          char buf[64];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          return std::string(buf, ec == std::errc{} ? end : buf);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, DateTime>) {
          std::int64_t days = v.unix_seconds / 86400;
          std::int64_t secs = v.unix_seconds % 86400;
          if (secs < 0) {
            secs += 86400;
            --days;
          }
          std::int64_t y;
          unsigned m, d;
          civil_from_days(days, y, m, d);
          return std::to_string(y) + "-" + two(m) + "-" + two(d) + "T" + two(static_cast<unsigned>(secs / 3600)) + ":" +
                 two(static_cast<unsigned>(secs / 60 % 60)) + ":" + two(static_cast<unsigned>(secs % 60)) + "+00:00";
        } else if constexpr (std::is_same_v<T, Guid>) {
          static const char* hex = "0123456789abcdef";
          std::string out;
          for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
            out.push_back(hex[v.bytes[i] >> 4]);
            out.push_back(hex[v.bytes[i] & 15]);
          }
          return out;
        } else {
          return std::nullopt;
        }
      },
      value.storage());
}

std::vector<std::uint8_t> writer_variable_bytes(std::uint16_t type, const PropValue& value) {
  if (const auto* bytes = value.get_if<Binary>()) return *bytes;
  if (const auto* guid = value.get_if<Guid>()) {
    const auto bytes = guid_to_windows_layout(*guid);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // Stored text is converted where it lies, not copied first.
  if (const auto* stored = value.get_if<std::string>()) {
    if (type == prop_type::kString8 || type == prop_type::kBinary || type == prop_type::kClsid)
      return std::vector<std::uint8_t>(stored->begin(), stored->end());
    return utf8_to_utf16le(*stored);
  }
  const auto text = writer_text(value);
  if (!text) return {};
  if (type == prop_type::kString8) return std::vector<std::uint8_t>(text->begin(), text->end());
  if (type == prop_type::kBinary || type == prop_type::kClsid) return std::vector<std::uint8_t>(text->begin(), text->end());
  // PT_UNICODE, and multi-valued values that the reader could only hand over
  // as text (it decodes a multi-valued value kept in a subnode as UTF-16LE).
  return utf8_to_utf16le(*text);
}

ValueStorage value_storage(std::uint16_t type) {
  switch (type) {
    case prop_type::kNull:
    case prop_type::kShort:
    case prop_type::kLong:
    case prop_type::kFloat:
    case prop_type::kError:
    case prop_type::kBoolean:
      return ValueStorage::Inline;
    case prop_type::kDouble:
    case prop_type::kCurrency:
    case prop_type::kAppTime:
    case prop_type::kI8:
    case prop_type::kSysTime:
      return ValueStorage::Fixed8;
    case prop_type::kString8:
    case prop_type::kUnicode:
    case prop_type::kClsid:
    case prop_type::kBinary:
    case 0x1002:
    case 0x1003:
    case 0x1004:
    case 0x1005:
    case 0x1006:
    case 0x1007:
    case 0x1014:
    case 0x101E:
    case 0x101F:
    case 0x1040:
    case 0x1048:
    case 0x1102:
      return ValueStorage::Variable;
    default:
      // PT_OBJECT names a subnode of the source archive that is not copied;
      // unknown types have no layout to write.
      return ValueStorage::Unsupported;
  }
}

}  // namespace qx

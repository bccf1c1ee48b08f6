/*
 * Turns bytes in many character encodings into UTF-8 and works out which encoding applies. Labels
 * and code page numbers resolve to an entry of one encoding table, and from there to a decoding
 * kind that picks the decoder. UTF-8 and UTF-16 are decoded here, single-byte encodings use tables
 * filled on first use, and the remaining multi-byte ones go through ICU. The body decoders at the
 * end combine byte-order marks, declared charsets, code pages and a look at the bytes, in a fixed
 * order. Malformed input gives replacement characters, not errors.
 */
#include "engine/common/charset.h"

#include <cstring>
#include <re2/re2.h>
#include <unicode/ucnv.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/common/text_util.h"

namespace qx {

namespace {

using ByteSpan = std::span<const std::uint8_t>;

// ---- WHATWG encodings ------------------------------------------------------

// Every encoding of the WHATWG standard, with the converter names this
// platform's ICU knows it by (tried in order). An empty list means the
// decoder is our own.
struct EncodingInfo {
  // Also the lookup key: labels and code pages refer to an entry by this exact spelling.
  Encoding name;
  // Selects the 256-entry table; false leaves the encoding to a decoder here or to a streaming ICU
  // converter.
  bool single_byte;
  std::array<const char*, 2> icu;
};

// An entry's position is also its slot in the single-byte tables, but no code depends on a
// particular order. An entry that is not single-byte and has no converter name must be handled in
// named_decode_into before the ICU step. Some entries share a converter: GBK decodes as gb18030,
// and ISO-8859-8-I as ISO-8859-8.
constexpr EncodingInfo kEncodings[] = {
    {"UTF-8", false, {nullptr, nullptr}},
    {"IBM866", true, {"ibm-866", nullptr}},
    {"ISO-8859-2", true, {"ISO-8859-2", nullptr}},
    {"ISO-8859-3", true, {"ISO-8859-3", nullptr}},
    {"ISO-8859-4", true, {"ISO-8859-4", nullptr}},
    {"ISO-8859-5", true, {"ISO-8859-5", nullptr}},
    {"ISO-8859-6", true, {"ISO-8859-6", nullptr}},
    {"ISO-8859-7", true, {"ISO-8859-7", nullptr}},
    {"ISO-8859-8", true, {"ISO-8859-8", nullptr}},
    {"ISO-8859-8-I", true, {"ISO-8859-8", nullptr}},
    {"ISO-8859-10", true, {"ISO-8859-10", "iso-8859_10-1998"}},
    {"ISO-8859-13", true, {"ISO-8859-13", nullptr}},
    {"ISO-8859-14", true, {"ISO-8859-14", "iso-8859_14-1998"}},
    {"ISO-8859-15", true, {"ISO-8859-15", nullptr}},
    {"ISO-8859-16", true, {"ISO-8859-16", "iso-8859_16-2001"}},
    {"KOI8-R", true, {"KOI8-R", nullptr}},
    {"KOI8-U", true, {"KOI8-U", nullptr}},
    {"macintosh", true, {"macintosh", "macos-0_2-10.2"}},
    {"windows-874", true, {"windows-874", "windows-874-2000"}},
    {"windows-1250", true, {"windows-1250", nullptr}},
    {"windows-1251", true, {"windows-1251", nullptr}},
    {"windows-1252", true, {"windows-1252", nullptr}},
    {"windows-1253", true, {"windows-1253", nullptr}},
    {"windows-1254", true, {"windows-1254", nullptr}},
    {"windows-1255", true, {"windows-1255", nullptr}},
    {"windows-1256", true, {"windows-1256", nullptr}},
    {"windows-1257", true, {"windows-1257", nullptr}},
    {"windows-1258", true, {"windows-1258", nullptr}},
    {"x-mac-cyrillic", true, {"x-mac-cyrillic", "macos-7_3-10.2"}},
    {"GBK", false, {"gb18030", nullptr}},
    {"gb18030", false, {"gb18030", nullptr}},
    {"Big5", false, {"Big5-HKSCS", "windows-950"}},
    {"EUC-JP", false, {"EUC-JP", nullptr}},
    {"ISO-2022-JP", false, {"ISO-2022-JP", nullptr}},
    {"Shift_JIS", false, {"windows-31j", "Shift_JIS"}},
    {"EUC-KR", false, {"windows-949", "EUC-KR"}},
    {"replacement", false, {nullptr, nullptr}},
    {"UTF-16BE", false, {nullptr, nullptr}},
    {"UTF-16LE", false, {nullptr, nullptr}},
    {"x-user-defined", false, {nullptr, nullptr}},
};
constexpr std::size_t kEncodingCount = std::size(kEncodings);

// A linear search with an exact, case-sensitive comparison. Free-form labels must go through
// whatwg_label first.
std::optional<std::size_t> encoding_index(Encoding name) {
  for (std::size_t i = 0; i < kEncodingCount; ++i)
    if (kEncodings[i].name == name) return i;
  return std::nullopt;
}

// Returns the spelling held in the table, or an empty Encoding when the name is not there. A
// misspelt name at a call site therefore shows up as an empty encoding, which named_decode_into
// treats as UTF-8.
Encoding canonical(std::string_view name) {
  auto index = encoding_index(name);
  return index ? kEncodings[*index].name : Encoding{};
}

// Maps one accepted label to a name in kEncodings. The second field must match an entry there
// exactly, or canonical returns an empty Encoding.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The labels of the WHATWG Encoding Standard, lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"}, {"l3", "ISO-8859-3"}, {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"}, {"l4", "ISO-8859-4"}, {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"}, {"iso_8859-5:1988", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"}, {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"}, {"iso-8859-8-i", "ISO-8859-8-I"}, {"logical", "ISO-8859-8-I"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "macintosh"}, {"mac", "macintosh"}, {"macintosh", "macintosh"}, {"x-mac-roman", "macintosh"},
    {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"}, {"iso8859-11", "windows-874"},
    {"iso885911", "windows-874"}, {"tis-620", "windows-874"}, {"windows-874", "windows-874"},
    {"cp1250", "windows-1250"}, {"windows-1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
    {"cp1251", "windows-1251"}, {"windows-1251", "windows-1251"}, {"x-cp1251", "windows-1251"},
    {"ansi_x3.4-1968", "windows-1252"}, {"ascii", "windows-1252"}, {"cp1252", "windows-1252"},
    {"cp819", "windows-1252"}, {"csisolatin1", "windows-1252"}, {"ibm819", "windows-1252"},
    {"iso-8859-1", "windows-1252"}, {"iso-ir-100", "windows-1252"}, {"iso8859-1", "windows-1252"},
    {"iso88591", "windows-1252"}, {"iso_8859-1", "windows-1252"}, {"iso_8859-1:1987", "windows-1252"},
    {"l1", "windows-1252"}, {"latin1", "windows-1252"}, {"us-ascii", "windows-1252"},
    {"windows-1252", "windows-1252"}, {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"}, {"windows-1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"}, {"csisolatin5", "windows-1254"}, {"iso-8859-9", "windows-1254"},
    {"iso-ir-148", "windows-1254"}, {"iso8859-9", "windows-1254"}, {"iso88599", "windows-1254"},
    {"iso_8859-9", "windows-1254"}, {"iso_8859-9:1989", "windows-1254"}, {"l5", "windows-1254"},
    {"latin5", "windows-1254"}, {"windows-1254", "windows-1254"}, {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"}, {"windows-1255", "windows-1255"}, {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"}, {"windows-1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"}, {"windows-1257", "windows-1257"}, {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"}, {"windows-1258", "windows-1258"}, {"x-cp1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"chinese", "GBK"}, {"csgb2312", "GBK"}, {"csiso58gb231280", "GBK"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"}, {"gbk", "GBK"}, {"iso-ir-58", "GBK"}, {"x-gbk", "GBK"},
    {"gb18030", "gb18030"},
    {"big5", "Big5"}, {"big5-hkscs", "Big5"}, {"cn-big5", "Big5"}, {"csbig5", "Big5"}, {"x-x-big5", "Big5"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "Shift_JIS"}, {"ms932", "Shift_JIS"}, {"ms_kanji", "Shift_JIS"}, {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"}, {"sjis", "Shift_JIS"}, {"windows-31j", "Shift_JIS"}, {"x-sjis", "Shift_JIS"},
    {"cseuckr", "EUC-KR"}, {"csksc56011987", "EUC-KR"}, {"euc-kr", "EUC-KR"}, {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"}, {"ks_c_5601-1987", "EUC-KR"}, {"ks_c_5601-1989", "EUC-KR"}, {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"}, {"windows-949", "EUC-KR"},
    {"csiso2022kr", "replacement"}, {"hz-gb-2312", "replacement"}, {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"}, {"iso-2022-kr", "replacement"}, {"replacement", "replacement"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
    {"x-user-defined", "x-user-defined"},
};

// The WHATWG "get an encoding" lookup: ASCII white space trimmed, ASCII
// case ignored.
std::optional<Encoding> whatwg_label(std::string_view label) {
  auto is_ws = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (!label.empty() && is_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ws(label.back())) label.remove_suffix(1);
  for (const Label& entry : kLabels)
    if (ascii_iequals(entry.label, label)) return canonical(entry.encoding);
  return std::nullopt;
}

// ---- UTF-8 and UTF-16 --------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// Bytes from `i` on that are ASCII, eight at a time where the input allows.
std::size_t skip_ascii(ByteSpan bytes, std::size_t i) {
  // One bit per byte, the one that is set in a byte of 0x80 or above. The test looks at all eight
  // bytes alike, so host byte order does not matter.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy allows a load from an unaligned address.
    std::memcpy(&word, bytes.data() + i, 8);
    // The word holds a non-ASCII byte somewhere; the byte loop below finds where.
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && bytes[i] < 0x80) ++i;
  return i;
}

// WHATWG UTF-8 decode: one U+FFFD per maximal ill-formed subpart. Well-formed
// runs are copied as they are (their re-encoding gives the same bytes).
void utf8_decode_into(std::string& out, ByteSpan bytes) {
  // Valid input keeps its length, so this is enough for it. Replacement characters take 3 bytes
  // each and can make the string grow further.
  out.reserve(out.size() + bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t run = 0;  // bytes[run, i) are well formed and not yet in `out`
  // Must be called before i moves past a bad sequence, since it copies everything from run up to
  // i.
  auto flush = [&] {
    if (i > run) out.append(reinterpret_cast<const char*>(bytes.data()) + run, i - run);
  };
  while (i < n) {
    i = skip_ascii(bytes, i);
    if (i == n) break;
    const std::uint8_t b = bytes[i];
    std::size_t needed = 0;
    // The range allowed for the next byte. The lead byte may narrow it for the second byte only.
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      // E0 followed by less than A0 would be an overlong form of a character that fits in two
      // bytes.
      if (b == 0xE0) lower = 0xA0;
      // ED followed by A0 or more would encode a surrogate, which UTF-8 does not allow.
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      // The same two limits for four bytes: F0 needs 90 or more to avoid overlong forms, and F4
      // needs 8F or less to stay within U+10FFFF.
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      // A stray continuation byte, C0, C1, or F5 and above cannot start a sequence, so this one
      // byte becomes one U+FFFD.
      flush();
      utf8_append(out, kReplacement);
      run = ++i;
      continue;
    }
    // The lead byte and the continuation bytes that fit, up to the first
    // that does not (which is not consumed: it starts the next sequence).
    std::size_t taken = 1;
    while (taken <= needed && i + taken < n) {
      const std::uint8_t c = bytes[i + taken];
      if (c < lower || c > upper) break;
      // From the third byte on, the full continuation range applies again.
      lower = 0x80;
      upper = 0xBF;
      ++taken;
    }
    // The sequence is complete. It stays part of the pending run and is copied later together with
    // its neighbours.
    if (taken > needed) {
      i += taken;
      continue;
    }
    // Example: in E2 82 41 the byte 41 does not fit, so taken is 2. E2 82 gives one U+FFFD, and 41
    // is read next as the letter A.
    flush();
    utf8_append(out, kReplacement);
    i += taken;
    run = i;
  }
  flush();
}

// Decodes UTF-16 of either byte order to UTF-8 and appends it to out. Lone surrogates become
// U+FFFD. A leading byte-order mark is not looked for here; it would come out as U+FEFF unless the
// caller removed it.
template <bool kBigEndian>
void utf16_decode_into(std::string& out, ByteSpan bytes, bool report_odd_byte) {
  const std::size_t units = bytes.size() / 2;
  out.reserve(out.size() + units);
  auto unit_at = [&](std::size_t i) -> char16_t {
    return kBigEndian ? static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1])
                      : static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  std::size_t i = 0;
  while (i < units) {
    char16_t u = unit_at(i);
    if (u < 0x80) {
      // Runs of ASCII, most of any real text, go in as one append each;
      // eight little-endian units at a time where all eight are ASCII.
      char run[128];
      std::size_t k = 0;
      // The first unit is known to be ASCII, so each run holds at least one character and the
      // outer loop always advances. A longer run continues in the next round with an empty buffer.
      while (i < units && k < sizeof run) {
#if defined(__SSE2__)
        if (!kBigEndian && units - i >= 8 && sizeof run - k >= 8) {
          const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 2 * i));
          // A unit is ASCII when its upper nine bits are zero, which is what the mask 0xFF80
          // keeps.
          const __m128i high = _mm_and_si128(chunk, _mm_set1_epi16(static_cast<short>(0xFF80)));
          if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
            // Narrows the eight units to eight bytes and stores just the low half of the register.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(run + k), _mm_packus_epi16(chunk, chunk));
            k += 8;
            i += 8;
            continue;
          }
        }
#endif
        u = unit_at(i);
        if (u >= 0x80) break;
        run[k++] = static_cast<char>(u);
        ++i;
      }
      out.append(run, k);
      continue;
    }
    // A high surrogate needs a low one after it. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char16_t next = unit_at(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // This is a surrogate without its partner. Only this unit is consumed, so the one after it is
    // still decoded on its own.
    if (u >= 0xD800 && u <= 0xDFFF) utf8_append(out, kReplacement);
    else utf8_append(out, u);
    ++i;
  }
  // The byte left over after the last whole unit is either reported as one U+FFFD or dropped, as
  // the caller asks.
  if (report_odd_byte && bytes.size() % 2 == 1) utf8_append(out, kReplacement);
}

// ---- legacy encodings through ICU ---------------------------------------------

// Single-byte encodings decode through a 256-entry table built once from
// ICU. Bytes ICU leaves unmapped read as the C1 control of the same value in
// 0x80-0x9F (as WHATWG's windows-125x indexes have them) and U+FFFD above.
struct SingleByteTable {
  // Indexed by byte value.
  std::array<char32_t, 256> map{};
  bool ok = false;
};

// Tries the names in order and returns the first converter that opens, or null when none does. The
// caller owns the result and must close it.
UConverter* open_converter(const EncodingInfo& info) {
  for (const char* name : info.icu) {
    if (!name) continue;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name, &status);
    if (U_SUCCESS(status) && converter) return converter;
    if (converter) ucnv_close(converter);
  }
  return nullptr;
}

// Builds the table for one encoding on its first use and returns the same one afterwards. Each
// index has its own once_flag, so threads that ask for the same table wait for one build, while
// other encodings are not held up.
const SingleByteTable& single_byte_table(std::size_t index) {
  static std::array<SingleByteTable, kEncodingCount> tables;
  static std::array<std::once_flag, kEncodingCount> once;
  std::call_once(once[index], [index] {
    SingleByteTable& table = tables[index];
    for (int b = 0; b < 0x80; ++b) table.map[b] = static_cast<char32_t>(b);
    // Defaults go in before ICU is asked, so they remain for unmapped bytes, and for the whole
    // table when no converter opens.
    for (int b = 0x80; b < 256; ++b) table.map[b] = b < 0xA0 ? static_cast<char32_t>(b) : kReplacement;
    UConverter* converter = open_converter(kEncodings[index]);
    if (!converter) return;
    for (int b = 0; b < 256; ++b) {
      UErrorCode status = U_ZERO_ERROR;
      // Clears what an earlier byte, perhaps a failed one, left in the converter, so each byte is
      // converted on its own.
      ucnv_reset(converter);
      // The stop callback makes an unmapped byte an error. ICU's default callback would write a
      // substitute character and report success, which would overwrite the defaults set above.
      ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
      const char in = static_cast<char>(b);
      const char* source = &in;
      UChar buffer[4];
      UChar* target = buffer;
      status = U_ZERO_ERROR;
      ucnv_toUnicode(converter, &target, buffer + 4, &source, &in + 1, nullptr, true, &status);
      // Takes the result only when it is exactly one unit and not a surrogate; otherwise the
      // default stays.
      if (U_SUCCESS(status) && target - buffer == 1 && !(buffer[0] >= 0xD800 && buffer[0] <= 0xDFFF))
        table.map[b] = buffer[0];
    }
    ucnv_close(converter);
    table.ok = true;
  });
  return tables[index];
}

// Lets unique_ptr close the converter on every way out of the function.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

void icu_decode_into(std::string& out, const EncodingInfo& info, ByteSpan bytes) {
  std::unique_ptr<UConverter, ConverterCloser> converter(open_converter(info));
  if (!converter) {
    // No converter on this platform: keep ASCII, mark the rest.
    for (std::uint8_t b : bytes) utf8_append(out, b < 0x80 ? b : kReplacement);
    return;
  }
  // The 16 extra units keep the buffer from being empty for empty input.
  std::vector<UChar> buffer(bytes.size() + 16);
  const char* source = reinterpret_cast<const char*>(bytes.data());
  const char* source_end = source + bytes.size();
  std::u16string units;
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UChar* target = buffer.data();
    ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr, true,
                   &status);
    units.append(buffer.data(), target);
    // A full buffer is not a failure. ICU has advanced source, so the next call carries on from
    // there and reuses the buffer once its units have been saved.
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  // The units go through the UTF-16 decoder as raw bytes, which relies on the host storing them in
  // little-endian order. Their byte count is even, so there is no odd byte to report.
  utf16_decode_into<false>(out, as_bytes(std::string_view(reinterpret_cast<const char*>(units.data()),
                                                          units.size() * 2)),
                           false);
}

// Decodes bytes in a named encoding. The order matters: a byte-order mark wins over the name, then
// come the encodings decoded here, then the single-byte tables, and ICU takes the rest.
void named_decode_into(std::string& out, Encoding encoding, ByteSpan bytes) {
  // A byte-order mark overrides the encoding and is removed.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    utf8_decode_into(out, bytes.subspan(3));
    return;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    utf16_decode_into<false>(out, bytes.subspan(2), true);
    return;
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    utf16_decode_into<true>(out, bytes.subspan(2), true);
    return;
  }
  auto index = encoding_index(encoding);
  // A name that is not in the table is decoded as UTF-8.
  if (!index || encoding == "UTF-8") {
    utf8_decode_into(out, bytes);
    return;
  }
  const EncodingInfo& info = kEncodings[*index];
  if (encoding == "UTF-16LE") return utf16_decode_into<false>(out, bytes, true);
  if (encoding == "UTF-16BE") return utf16_decode_into<true>(out, bytes, true);
  // Any input that is not empty gives a single U+FFFD, whatever its length. The labels that lead
  // here, such as iso-2022-kr, are thus never decoded as text.
  if (encoding == "replacement") {
    if (!bytes.empty()) utf8_append(out, kReplacement);
    return;
  }
  if (encoding == "x-user-defined") {
    // Bytes 0x80 to 0xFF move to the private use range U+F780 to U+F7FF, so the original byte can
    // be recovered.
    for (std::uint8_t b : bytes) utf8_append(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
    return;
  }
  if (info.single_byte) {
    const SingleByteTable& table = single_byte_table(*index);
    out.reserve(out.size() + bytes.size());
    for (std::uint8_t b : bytes) {
      // ASCII is copied without the table, so only its upper half is used here.
      if (b < 0x80) out.push_back(static_cast<char>(b));
      else utf8_append(out, table.map[b]);
    }
    return;
  }
  icu_decode_into(out, info, bytes);
}

// ---- regular expressions --------------------------------------------------------

const RE2& ansicpg_pattern() {
  // The raw string leaves a doubled backslash for RE2, which matches the one backslash that starts
  // an RTF control word. As a function-local static, the pattern is compiled once, on first use.
  static const RE2 pattern(R"(\\ansicpg(\d+))");
  return pattern;
}

const RE2& charset_label_pattern() {
  // Matches any charset=name, quoted or not, and not just inside a meta tag. The captured group is
  // the bare name.
  static const RE2 pattern(R"((?i)charset\s*=\s*["']?([a-zA-Z0-9_\-]+))");
  return pattern;
}

const RE2& meta_charset_pattern() {
  // Splits a meta tag into the part before the charset name, the name, and the rest up to the
  // closing bracket, so the name alone can be replaced. Excluding > keeps a match within one tag.
  static const RE2 pattern(R"((?i)(<meta[^>]*?charset\s*=\s*["']?)([a-zA-Z0-9_\-]+)([^>]*?>))");
  return pattern;
}

// Unsigned decimal with one optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  // from_chars does not accept a plus sign, so it is removed first. A lone "+" is then empty and
  // refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses values above 4294967295 and text with anything after the digits, such as 1252x.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The three Unicode encodings have decoding kinds of their own; everything else is carried by
// name. The kind also decides how byte-order marks are treated, because only the named path looks
// for one.
TextDecoding decoding_for_encoding(Encoding encoding) {
  if (encoding == "UTF-8") return {TextDecodingKind::Utf8, {}};
  if (encoding == "UTF-16LE") return {TextDecodingKind::Utf16Le, {}};
  if (encoding == "UTF-16BE") return {TextDecodingKind::Utf16Be, {}};
  return TextDecoding::named(encoding);
}

}  // namespace

// ---- public interface ---------------------------------------------------------

namespace {

// Length of the Unicode White_Space character that starts at `p` in UTF-8
// text, or 0.
std::size_t unicode_space_at(std::string_view text, std::size_t p) {
  // The caller must pass a position inside the text.
  const auto b0 = static_cast<std::uint8_t>(text[p]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  const std::size_t left = text.size() - p;
  if (b0 == 0xC2 && left >= 2) {
    const auto b1 = static_cast<std::uint8_t>(text[p + 1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  // The remaining White_Space characters take three bytes, so a shorter tail cannot hold one.
  if (left < 3) return 0;
  const auto b1 = static_cast<std::uint8_t>(text[p + 1]);
  const auto b2 = static_cast<std::uint8_t>(text[p + 2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                            // U+2000-200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Offset of the first character that is not White_Space (the size when
// there is none).
std::size_t leading_space_end(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = unicode_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  return start;
}

}  // namespace

// Empty text counts as blank.
bool is_unicode_blank(std::string_view text) { return leading_space_end(text) == text.size(); }

std::string_view trim_unicode_space(std::string_view text) {
  auto space_at = [&](std::size_t p) { return unicode_space_at(text, p); };
  auto char_length = [&](std::size_t p) -> std::size_t {
    const auto b0 = static_cast<std::uint8_t>(text[p]);
    // The length follows from the first byte alone and the following bytes are not checked. It is
    // cut to what is left, so malformed text cannot lead past the end.
    std::size_t n = b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    return std::min(n, text.size() - p);
  };
  // The text is read as a run of steps from `start`: a White_Space
  // character, or one character of the length its first byte gives (a
  // stray byte alone). A step is at most 4 bytes long, and one beginning
  // with a byte below 0xC0 is 1 byte long; so where the 3 bytes before a
  // position (those after `start`) are all below 0xC0, a step ends there.
  // The last step that is not a space is therefore found by walking such
  // points back from the end, reading only the last few bytes of a long
  // text.
  const std::size_t start = leading_space_end(text);
  // Looks at the bytes at q - 1, q - 2 and q - 3, but not before start. A false result means that
  // q might be inside a character, not that it surely is.
  auto step_ends_at = [&](std::size_t q) {
    for (std::size_t k = q; k > start && k + 3 > q; --k)
      if (static_cast<std::uint8_t>(text[k - 1]) >= 0xC0) return false;
    return true;
  };
  std::size_t high = text.size();
  while (high > start) {
    // Begins about 16 bytes before the end and moves back to a point where a step is known to end.
    // Starting in the middle of a character could misread its bytes. The search stops at start at
    // the latest, which is always such a point.
    std::size_t low = high > start + 16 ? high - 16 : start;
    while (low > start && !step_ends_at(low)) --low;
    std::size_t end = low;  // end of the last step in [low, high) that is not a space
    bool found = false;
    for (std::size_t p = low; p < high;) {
      const std::size_t n = space_at(p);
      if (n != 0) {
        p += n;
      } else {
        p += char_length(p);
        // Spaces move p but not end, so end stays behind the last character that is kept.
        end = p;
        found = true;
      }
    }
    if (found) return text.substr(start, end - start);
    // The whole window was white space, so the search goes on with the bytes before it.
    high = low;
  }
  // Reached only for blank text, since otherwise the character at start is found in the last
  // window at the latest.
  return text.substr(start, 0);
}

// Checks lead bytes and the number of continuation bytes that follow. Empty and pure ASCII input
// pass. The body decoders use this to choose between UTF-8 and a fallback.
bool looks_like_utf8(ByteSpan bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i = skip_ascii(bytes, i);
    if (i == bytes.size()) break;
    const std::uint8_t b = bytes[i];
    std::size_t extra;
    if (b < 0x80) extra = 0;
    else if (b >= 0xC2 && b <= 0xDF) extra = 1;
    else if (b >= 0xE0 && b <= 0xEF) extra = 2;
    else if (b >= 0xF0 && b <= 0xF4) extra = 3;
    else return false;
    // A character cut off at the end of the input makes the whole text fail.
    if (bytes.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::string ascii_lossy_string(ByteSpan bytes) {
  // Copied whole; only the bytes past ASCII are then replaced.
  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i + 1)) out[i] = '?';
  return out;
}

// Decodes little-endian units. The flag is the inverse of the decoder's: false turns a trailing
// odd byte into U+FFFD, true drops it.
std::string decode_utf16(ByteSpan bytes, bool ignore_odd_byte) {
  std::string out;
  utf16_decode_into<false>(out, bytes, !ignore_odd_byte);
  return out;
}

std::string decode_utf16be(ByteSpan bytes) {
  std::string out;
  utf16_decode_into<true>(out, bytes, true);
  return out;
}

std::string decode_utf16le_text(ByteSpan bytes) {
  if (bytes.size() < 2) return {};
  // Clearing the lowest bit cuts the length to whole units, for example 5 to 4. Trailing NUL
  // characters are then removed, while NULs inside the text remain.
  std::string out = decode_utf16(bytes.first(bytes.size() & ~std::size_t{1}), true);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

// Returns nothing for a number that is not listed, so callers can move on to their next choice.
// Several numbers may share an encoding: 20127 and 28591 both give windows-1252, as the WHATWG
// labels ascii and iso-8859-1 do.
std::optional<Encoding> codepage_to_encoding(std::uint32_t code_page) {
  switch (code_page) {
    case 874: return canonical("windows-874");
    case 932: return canonical("Shift_JIS");
    case 936: return canonical("GBK");
    case 949: return canonical("EUC-KR");
    case 950: return canonical("Big5");
    case 1200: return canonical("UTF-16LE");
    case 1201: return canonical("UTF-16BE");
    case 1250: return canonical("windows-1250");
    case 1251: return canonical("windows-1251");
    case 1252: case 20127: case 28591: return canonical("windows-1252");
    case 1253: return canonical("windows-1253");
    case 1254: return canonical("windows-1254");
    case 1255: return canonical("windows-1255");
    case 1256: return canonical("windows-1256");
    case 1257: return canonical("windows-1257");
    case 1258: return canonical("windows-1258");
    case 10000: return canonical("macintosh");
    case 20866: return canonical("KOI8-R");
    case 21866: return canonical("KOI8-U");
    case 28592: return canonical("ISO-8859-2");
    case 28593: return canonical("ISO-8859-3");
    case 28594: return canonical("ISO-8859-4");
    case 28595: return canonical("ISO-8859-5");
    case 28596: return canonical("ISO-8859-6");
    case 28597: return canonical("ISO-8859-7");
    case 28598: case 38598: return canonical("ISO-8859-8");
    case 28600: return canonical("ISO-8859-10");
    case 28603: return canonical("ISO-8859-13");
    case 28604: return canonical("ISO-8859-14");
    case 28605: return canonical("ISO-8859-15");
    case 28606: return canonical("ISO-8859-16");
    case 50220: case 50221: case 50222: return canonical("ISO-2022-JP");
    case 51932: return canonical("EUC-JP");
    case 54936: return canonical("gb18030");
    case 65001: return canonical("UTF-8");
    default: return std::nullopt;
  }
}

// Resolves a charset label as found in the wild, with stray quotes, semicolons or spaces around
// it. The WHATWG labels come first; after them, a cp or windows- prefix is read as a code page
// number.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  label = trim_unicode_space(label);
  auto strip = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == ';'; };
  while (!label.empty() && strip(label.front())) label.remove_prefix(1);
  while (!label.empty() && strip(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  if (ascii_iequals(label, "us-ascii") || ascii_iequals(label, "ascii")) return canonical("windows-1252");
  if (auto encoding = whatwg_label(label)) return encoding;
  for (std::string_view prefix : {"cp", "CP", "windows-", "WINDOWS-"}) {
    if (label.starts_with(prefix)) {
      // This reaches code pages that have no such label: cp932 is not in the label list, but 932
      // leads to Shift_JIS. The first prefix that matches decides, so a bad number after it means
      // no encoding.
      auto number = parse_u32(label.substr(prefix.size()));
      return number ? codepage_to_encoding(*number) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Only 20127 gets a different result by being listed here: it becomes the Ascii kind, which turns
// bytes of 0x80 and above into "?", where codepage_to_encoding would choose windows-1252. The
// other three cases would end at the same kind through decoding_for_encoding.
std::optional<TextDecoding> decoding_for_code_page(std::uint32_t code_page) {
  switch (code_page) {
    case 1200: return TextDecoding{TextDecodingKind::Utf16Le, {}};
    case 1201: return TextDecoding{TextDecodingKind::Utf16Be, {}};
    case 20127: return TextDecoding{TextDecodingKind::Ascii, {}};
    case 65001: return TextDecoding{TextDecodingKind::Utf8, {}};
    default: break;
  }
  auto encoding = codepage_to_encoding(code_page);
  if (!encoding) return std::nullopt;
  return decoding_for_encoding(*encoding);
}

// Like encoding_for_label, but gives a decoding kind. The difference lies in us-ascii and ascii,
// which must be caught before the call below, because that function turns them into windows-1252.
std::optional<TextDecoding> decoding_for_label(std::string_view label) {
  label = trim_unicode_space(label);
  auto strip = [](char c) { return c == ' ' || c == '"' || c == '\'' || c == ';'; };
  while (!label.empty() && strip(label.front())) label.remove_prefix(1);
  while (!label.empty() && strip(label.back())) label.remove_suffix(1);
  for (std::string_view l : {"utf-8", "utf8"})
    if (ascii_iequals(label, l)) return TextDecoding{TextDecodingKind::Utf8, {}};
  for (std::string_view l : {"utf-16", "utf-16le", "unicode"})
    if (ascii_iequals(label, l)) return TextDecoding{TextDecodingKind::Utf16Le, {}};
  for (std::string_view l : {"utf-16be", "unicodefffe"})
    if (ascii_iequals(label, l)) return TextDecoding{TextDecodingKind::Utf16Be, {}};
  for (std::string_view l : {"us-ascii", "ascii"})
    if (ascii_iequals(label, l)) return TextDecoding{TextDecodingKind::Ascii, {}};
  auto encoding = encoding_for_label(label);
  if (!encoding) return std::nullopt;
  return decoding_for_encoding(*encoding);
}

// Runs the decoder for the given kind. Only the Named kind looks for a byte-order mark; with the
// UTF-8 and UTF-16 kinds a mark stays in the text as U+FEFF, so callers that do not want it must
// cut it off first.
std::string decode_with_encoding(const TextDecoding& decoding, ByteSpan bytes) {
  std::string out;
  switch (decoding.kind) {
    case TextDecodingKind::Ascii: return ascii_lossy_string(bytes);
    case TextDecodingKind::Utf8: utf8_decode_into(out, bytes); break;
    case TextDecodingKind::Utf16Le: utf16_decode_into<false>(out, bytes, true); break;
    case TextDecodingKind::Utf16Be: utf16_decode_into<true>(out, bytes, true); break;
    case TextDecodingKind::Named: named_decode_into(out, decoding.encoding, bytes); break;
  }
  return out;
}

// Decodes a byte string whose encoding is uncertain. Trailing zero bytes are dropped, then a UTF-8
// mark, pure ASCII and UTF-8 form are tried in that order. The given code page counts only when
// all of these fail, and windows-1252 is the last resort.
std::string decode_8bit_text(ByteSpan bytes, std::optional<std::int32_t> code_page) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  if (n == 0) return {};
  bytes = bytes.first(n);
  if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    std::string out;
    utf8_decode_into(out, bytes.subspan(3));
    return out;
  }
  bool ascii = true;
  for (std::uint8_t b : bytes)
    if (b >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Comes before the code page on purpose of order: text that is well formed as UTF-8 is read that
  // way even when the code page says otherwise.
  if (looks_like_utf8(bytes)) return decode_with_encoding({TextDecodingKind::Utf8, {}}, bytes);
  TextDecoding decoding = TextDecoding::named(canonical("windows-1252"));
  // Zero and negative values count as no code page, which also keeps the cast to unsigned from
  // producing a huge number. An unknown page leaves windows-1252 in place.
  if (code_page && *code_page > 0) {
    if (auto chosen = decoding_for_code_page(static_cast<std::uint32_t>(*code_page))) decoding = *chosen;
  }
  return decode_with_encoding(decoding, bytes);
}

std::string rewrite_meta_charset(std::string_view html) {
  std::string out(html);
  if (out.empty()) return out;
  // The text is UTF-8 by now, so a meta tag that still named the old charset would mislead whoever
  // parses it. For example, charset="windows-1251" becomes charset="utf-8" with the quotes and the
  // rest of the tag kept. Every matching tag is changed.
  RE2::GlobalReplace(&out, meta_charset_pattern(), R"(\1utf-8\3)");
  return out;
}

// Picks the encoding from the strongest sign down: a byte-order mark, a charset label near the
// start, the given code page, and last the form of the bytes. Whichever is used, the charset named
// in meta tags is rewritten to match the UTF-8 result.
std::string decode_html_body(ByteSpan bytes, std::optional<std::int32_t> code_page) {
  if (bytes.empty()) return {};
  std::string text;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    utf8_decode_into(text, bytes.subspan(3));
  } else if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    text = decode_utf16be(bytes.subspan(2));
  } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    text = decode_utf16(bytes.subspan(2), false);
  } else {
    std::optional<TextDecoding> decoding;
    // The label is searched for in the first 4096 bytes only. Replacing the other bytes with
    // question marks gives RE2 plain ASCII, whatever the real encoding is.
    const std::string prefix = ascii_lossy_string(bytes.first(std::min<std::size_t>(bytes.size(), 4096)));
    std::string label;
    // The first match counts. A label that is not known leaves decoding empty, so the code page
    // gets its turn.
    if (RE2::PartialMatch(prefix, charset_label_pattern(), &label)) decoding = decoding_for_label(label);
    if (!decoding && code_page && *code_page > 0) decoding = decoding_for_code_page(static_cast<std::uint32_t>(*code_page));
    if (!decoding)
      decoding = looks_like_utf8(bytes) ? TextDecoding{TextDecodingKind::Utf8, {}}
                                        : TextDecoding::named(canonical("windows-1252"));
    text = decode_with_encoding(*decoding, bytes);
  }
  return rewrite_meta_charset(text);
}

// Uses the code page that the RTF header declares with \ansicpg, looked for in the first 1024
// bytes. \ansicpg1251 leads to windows-1251. When it is absent, unknown or too large for 32 bits,
// the form of the bytes decides between UTF-8 and windows-1252.
std::string decode_rtf_text(ByteSpan bytes) {
  if (bytes.empty()) return {};
  const std::string prefix = ascii_lossy_string(bytes.first(std::min<std::size_t>(bytes.size(), 1024)));
  std::optional<TextDecoding> decoding;
  std::string digits;
  if (RE2::PartialMatch(prefix, ansicpg_pattern(), &digits)) {
    if (auto number = parse_u32(digits); number && digits.front() != '+') decoding = decoding_for_code_page(*number);
  }
  if (!decoding)
    decoding = looks_like_utf8(bytes) ? TextDecoding{TextDecodingKind::Utf8, {}}
                                      : TextDecoding::named(canonical("windows-1252"));
  return decode_with_encoding(*decoding, bytes);
}

}  // namespace qx

#include "engine/common/charset.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <vector>

namespace qx {
namespace {

using B = std::vector<std::uint8_t>;

std::string s8(const B& bytes, std::optional<std::int32_t> cp = std::nullopt) { return decode_8bit_text(bytes, cp); }

TEST(Charset, EightBitText) {
  EXPECT_EQ(s8({0x48, 0x69, 0x00, 0x00}), "Hi");
  EXPECT_EQ(s8({0x00, 0x00}), "");
  EXPECT_EQ(s8({0xC3, 0xA9}, 1251), "\xC3\xA9");  // valid UTF-8 wins
  EXPECT_EQ(s8({0xE9}), "\xC3\xA9");
  EXPECT_EQ(s8({0xE9}, 0), "\xC3\xA9");
  EXPECT_EQ(s8({0xE9}, -1), "\xC3\xA9");
  EXPECT_EQ(s8({0xE9}, 1251), "\xD0\xB9");        // U+0439
  EXPECT_EQ(s8({0xE9}, 20127), "?");
  EXPECT_EQ(s8({0xE9}, 65001), "\xEF\xBF\xBD");
  EXPECT_EQ(s8({0xEF, 0xBB, 0xBF, 0xE9}), "\xEF\xBF\xBD");  // the mark forces UTF-8
  EXPECT_EQ(s8({0x80, 0x81}), "\xE2\x82\xAC\xC2\x81");     // windows-1252: euro, then C1 0x81
  EXPECT_EQ(s8({0x82, 0xA0}, 932), "\xE3\x81\x82");        // Shift_JIS hiragana a
  EXPECT_EQ(s8({0xC4, 0xE3}, 936), "\xE4\xBD\xA0");        // GBK
  EXPECT_EQ(s8({0xE9}, 99999), "\xC3\xA9");               // unknown page: windows-1252
}

TEST(Charset, Utf16) {
  EXPECT_EQ(decode_utf16le_text(B{0x41, 0x00, 0x42}), "A");
  EXPECT_EQ(decode_utf16le_text(B{0x41, 0x00, 0x00, 0x00, 0x00, 0x00}), "A");
  EXPECT_EQ(decode_utf16le_text(B{0x41}), "");
  EXPECT_EQ(decode_utf16be(B{0x00, 0x41, 0x42}), "A\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf16(B{0x41, 0x00, 0x42}, false), "A\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf16(B{0x3D, 0xD8, 0x00, 0xDE}, true), "\xF0\x9F\x98\x80");  // surrogate pair
  EXPECT_EQ(decode_utf16(B{0x3D, 0xD8, 0x41, 0x00}, true), "\xEF\xBF\xBD" "A");   // lone high surrogate
}

// Long ASCII runs go through a fast path in chunks; whatever breaks a run
// (non-ASCII, a surrogate pair, a lone surrogate) at or near a chunk's end
// must come out exactly as it would alone.
TEST(Charset, Utf16AsciiRunsAroundOtherUnits) {
  struct Breaker {
    std::vector<char16_t> units;
    std::string utf8;
  };
  const Breaker breakers[] = {
      {{0x00E9}, "\xC3\xA9"},
      {{0x20AC}, "\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDE00}, "\xEF\xBF\xBD"},
      {{0xD83D}, "\xEF\xBF\xBD"},
      {{0x007F}, "\x7F"},
  };
  for (const std::size_t before : {0, 1, 2, 3, 5, 7, 8, 9, 13, 126, 127, 128, 129, 255, 256, 257, 300}) {
    for (const std::size_t after : {0, 1, 127, 128, 200}) {
      for (const Breaker& b : breakers) {
        B bytes;
        std::string expected;
        auto unit = [&](char16_t u) {
          bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
          bytes.push_back(static_cast<std::uint8_t>(u >> 8));
        };
        for (std::size_t i = 0; i < before; ++i) unit(u'a' + i % 26), expected += static_cast<char>('a' + i % 26);
        for (char16_t u : b.units) unit(u);
        expected += b.utf8;
        for (std::size_t i = 0; i < after; ++i) unit(u'0' + i % 10), expected += static_cast<char>('0' + i % 10);
        EXPECT_EQ(decode_utf16le_text(bytes), expected) << before << " " << after << " " << b.utf8;
        EXPECT_EQ(decode_utf16(bytes, true), expected) << before << " " << after << " " << b.utf8;
      }
    }
  }
}

// ASCII is skipped eight bytes at a time: a byte past ASCII anywhere in a
// word, or in the tail after the last whole word, becomes one '?' and
// nothing else changes.
TEST(Charset, AsciiLossyReplacesEveryByteAboveAscii) {
  for (const std::size_t size : {0, 1, 7, 8, 9, 16, 23, 40}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const std::uint8_t high : {0x80, 0xC3, 0xFF}) {
        B bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(0x20 + (i * 5) % 0x5F);
        bytes[at] = high;
        if (at + 3 < size) bytes[at + 3] = 0x7F;
        if (at + 9 < size) bytes[at + 9] = high;
        std::string expected;
        for (std::uint8_t b : bytes) expected.push_back(b < 0x80 ? static_cast<char>(b) : '?');
        EXPECT_EQ(ascii_lossy_string(bytes), expected) << size << " " << at;
      }
    }
  }
}

TEST(Charset, Utf8DecoderReplacesMaximalSubparts) {
  auto utf8 = [](const B& b) { return decode_with_encoding({TextDecodingKind::Utf8, {}}, b); };
  EXPECT_EQ(utf8({0xE2, 0x82, 0x41}), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8({0xEF, 0xBB, 0xBF, 0x41}), "\xEF\xBB\xBF" "A");              // BOM stays
  EXPECT_EQ(utf8({0xF0, 0x9F, 0x98}), "\xEF\xBF\xBD");
  EXPECT_TRUE(looks_like_utf8(B{0xED, 0xA0, 0x80}));  // structure only
  EXPECT_FALSE(looks_like_utf8(B{0xC0, 0x80}));
  EXPECT_FALSE(looks_like_utf8(B{0xE2, 0x82}));
}

// Random mixes of ASCII runs (long enough for the eight-byte steps), lead
// bytes at the edges of their ranges and stray continuation bytes decode as
// ICU's UTF-8 reader, which replaces the same maximal subparts, has them;
// and the structure check agrees on the mixes without range-edge faults.
TEST(Charset, Utf8DecoderAgreesWithIcuOnRandomMixes) {
  const std::vector<B> pieces = {{'a'},        B(9, 'x'),    {0x80},       {0xBF},       {0xC0},     {0xC1},
                                 {0xC2},       {0xDF},       {0xE0},       {0xA0},       {0x9F},     {0xED},
                                 {0xEF},       {0xF0},       {0x90},       {0xF4},       {0x8F},     {0xF5},
                                 {0xFF},       {0xC3, 0xA9}, {0xE2, 0x82, 0xAC}, {0xF0, 0x9F, 0x98, 0x80}};
  std::uint32_t x = 99;
  for (int round = 0; round < 3000; ++round) {
    B bytes;
    const int count = static_cast<int>((x = x * 1103515245u + 12345u) >> 16) % 12;
    for (int k = 0; k < count; ++k) {
      const B& piece = pieces[((x = x * 1103515245u + 12345u) >> 16) % pieces.size()];
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string expected;
    icu::UnicodeString::fromUTF8(icu::StringPiece(view.data(), static_cast<std::int32_t>(view.size())))
        .toUTF8String(expected);
    ASSERT_EQ(decode_with_encoding({TextDecodingKind::Utf8, {}}, bytes), expected) << testing::PrintToString(bytes);
  }
  B long_ascii(20, 'a');
  EXPECT_TRUE(looks_like_utf8(long_ascii));
  for (const B& tail : {B{0x80}, B{0xC3}, B{0xF5, 'a'}, B{0xE2, 0x82}}) {
    B bytes = long_ascii;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    bytes.insert(bytes.end(), 9, 'b');
    EXPECT_FALSE(looks_like_utf8(bytes)) << testing::PrintToString(tail);
  }
}

TEST(Charset, HtmlBody) {
  auto html = [](std::string_view text, std::optional<std::int32_t> cp = std::nullopt) {
    return decode_html_body(as_bytes(text), cp);
  };
  EXPECT_EQ(decode_html_body(B{0xFF, 0xFE, 0x3C, 0x00}, 1251), "<");
  EXPECT_EQ(html("<meta charset=\"utf-8\">\xC3\xA9", 1252), "<meta charset=\"utf-8\">\xC3\xA9");
  EXPECT_EQ(html("<meta charset=ascii>\xE9"), "<meta charset=utf-8>?");
  EXPECT_EQ(html("<p charset=bogus>\xE9", 1251), "<p charset=bogus>\xD0\xB9");
  EXPECT_EQ(html("<p charset=bogus>\xE9"), "<p charset=bogus>\xC3\xA9");
  std::string late(5000, ' ');
  late += "<meta charset=windows-1251>\xE9";
  EXPECT_EQ(html(late), std::string(5000, ' ') + "<meta charset=utf-8>\xC3\xA9");  // label past 4096 unseen
  EXPECT_EQ(html("<META http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"),
            "<META http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">");
}

TEST(Charset, RtfText) {
  auto rtf = [](std::string_view text) { return decode_rtf_text(as_bytes(text)); };
  EXPECT_EQ(rtf("{\\rtf1\\ansi\\ansicpg1251 \xE9}"), "{\\rtf1\\ansi\\ansicpg1251 \xD0\xB9}");
  EXPECT_EQ(rtf("{\\ansicpg12345678901 \xE9}"), "{\\ansicpg12345678901 \xC3\xA9}");
  EXPECT_EQ(rtf("{\\ansicpg0 \xC3\xA9}"), "{\\ansicpg0 \xC3\xA9}");
  EXPECT_EQ(decode_rtf_text(B{'\\', 'a', 'n', 's', 'i', 'c', 'p', 'g', '1', '2', '0', '0', 0x41, 0x00}),
            "\xE6\x85\x9C\xE7\x8D\xAE\xE6\x8D\xA9\xE6\x9D\xB0\xE3\x88\xB1\xE3\x80\xB0" "A");
}

TEST(Charset, Labels) {
  EXPECT_EQ(encoding_for_label("cp936"), Encoding("GBK"));
  EXPECT_EQ(encoding_for_label("windows-950"), Encoding("Big5"));
  EXPECT_EQ(encoding_for_label("WINDOWS-950"), Encoding("Big5"));
  EXPECT_EQ(encoding_for_label("Windows-950"), std::nullopt);
  EXPECT_EQ(encoding_for_label("Cp936"), std::nullopt);
  EXPECT_EQ(encoding_for_label("cp+1251"), Encoding("windows-1251"));
  EXPECT_EQ(encoding_for_label("latin1"), Encoding("windows-1252"));
  EXPECT_EQ(encoding_for_label("'Shift_JIS';"), Encoding("Shift_JIS"));
  EXPECT_EQ(encoding_for_label(""), std::nullopt);
  EXPECT_EQ(encoding_for_label("cp99999999999"), std::nullopt);
  EXPECT_EQ(codepage_to_encoding(28599), std::nullopt);
  EXPECT_EQ(codepage_to_encoding(38598), Encoding("ISO-8859-8"));
  EXPECT_EQ(decoding_for_code_page(20127), (TextDecoding{TextDecodingKind::Ascii, {}}));
  EXPECT_EQ(decoding_for_label("UTF-16"), (TextDecoding{TextDecodingKind::Utf16Le, {}}));
  EXPECT_EQ(decoding_for_label("koi8-r"), TextDecoding::named("KOI8-R"));
}

TEST(Charset, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 a b\xC2\xA0\t"), "a b");
  EXPECT_EQ(trim_unicode_space(" \xE2\x80\xAF "), "");
  EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not White_Space
  // Blank means nothing is left after trimming, also for cut or invalid sequences.
  for (std::string_view text : {"", " ", "\t\r\n", " \xE2\x80\xAF \xE3\x80\x80", "\xC2\xA0", "\xC2", "\xE2\x80",
                                " a ", "\xE2\x80\x8B", " \xC3\xA9", "\xC2\xA0x", "   \xFF"})
    EXPECT_EQ(is_unicode_blank(text), trim_unicode_space(text).empty()) << testing::PrintToString(text);
}

// The trim reads only the tail of a long text; it must end where reading the
// whole text step by step from the front ends, also in cut or invalid
// sequences whose lead byte swallows the spaces after it.
std::string_view trim_by_reading_forward(std::string_view text) {
  auto space = [&](std::size_t p) -> std::size_t {
    const std::string_view rest = text.substr(p);
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
    if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
    if (rest.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (rest.size() < 3) return 0;
    const std::uint32_t three = (b(0) << 16) | (b(1) << 8) | b(2);
    const bool wide = three == 0xE19A80 || (three >= 0xE28080 && three <= 0xE2808A) || three == 0xE280A8 ||
                      three == 0xE280A9 || three == 0xE280AF || three == 0xE2819F || three == 0xE38080;
    return wide ? 3 : 0;
  };
  std::size_t p = 0, start = std::string_view::npos, end = 0;
  while (p < text.size()) {
    if (const std::size_t n = space(p)) {
      p += n;
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(text[p]);
    if (start == std::string_view::npos) start = p;
    p += std::min<std::size_t>(lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, text.size() - p);
    end = p;
  }
  return start == std::string_view::npos ? text.substr(text.size()) : text.substr(start, end - start);
}

TEST(Charset, TrimUnicodeSpaceEndsWhereAForwardReadEnds) {
  // Pieces chosen so that lead bytes, stray continuation bytes and spaces of
  // every length meet at the end of the text.
  const std::vector<std::string> pieces = {" ", "\t", "a", "\xC2\xA0", "\xC2", "\xE2\x80\x80", "\xE2\x80",
                                           "\xE2", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "\xF0", "\x80",
                                           "\xBF", "\xFF", "\xE1\x9A\x80", "\xC3\xA9", "\n"};
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t count = next() % 24;
    for (std::size_t i = 0; i < count; ++i) text += pieces[next() % pieces.size()];
    if (round % 50 == 0) text = std::string(next() % 100, 'x') + text;  // long enough to skip its front
    const std::string_view ours = trim_unicode_space(text);
    const std::string_view reference = trim_by_reading_forward(text);
    ASSERT_EQ(ours, reference) << testing::PrintToString(text);
    ASSERT_EQ(ours.data() - text.data(), reference.data() - text.data()) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace qx

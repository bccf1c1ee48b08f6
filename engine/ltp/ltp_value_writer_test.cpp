// UTF-8 to UTF-16LE as the writer stores text, checked against iconv for
// valid text (runs of ASCII cross the 16-byte steps of the fast path at every
// offset) and against the replacement rules for broken text.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "engine/ltp/ltp_value_writer.h"

namespace qx {
namespace {

std::vector<std::uint8_t> iconv_utf16le(const std::string& text) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::vector<std::uint8_t> out(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* o = reinterpret_cast<char*>(out.data());
  std::size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &out_left), static_cast<std::size_t>(-1)) << text;
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::vector<std::uint8_t> units(std::initializer_list<std::uint16_t> list) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t u : list) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Utf8ToUtf16le, MatchesIconvForValidTextAtEveryOffset) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before <= 40; ++before) {
      const std::string text = std::string(before, 'a') + piece + std::string(37 - before % 19, 'z') + piece;
      EXPECT_EQ(utf8_to_utf16le(text), iconv_utf16le(text)) << before;
    }
  }
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += i % 7 == 0 ? "Gr\xC3\xBC\xC3\x9F" "e, " : "plain words ";
  EXPECT_EQ(utf8_to_utf16le(long_text), iconv_utf16le(long_text));
  EXPECT_TRUE(utf8_to_utf16le("").empty());
}

TEST(Utf8ToUtf16le, BrokenSequencesBecomeReplacementCharacters) {
  const std::string run(20, 'q');
  const auto wide_run = iconv_utf16le(run);
  // A stray byte, a lead byte without its continuation, an overlong form, a
  // surrogate and a sequence cut by the end of the text.
  EXPECT_EQ(utf8_to_utf16le(run + "\xFF" + run), join(join(wide_run, units({0xFFFD})), wide_run));
  EXPECT_EQ(utf8_to_utf16le(run + "\xC3" + run), join(join(wide_run, units({0xFFFD})), wide_run));
  EXPECT_EQ(utf8_to_utf16le(run + "\xC0\xAF" + run), join(join(wide_run, units({0xFFFD})), wide_run));
  EXPECT_EQ(utf8_to_utf16le(run + "\xED\xA0\x80" + run), join(join(wide_run, units({0xFFFD})), wide_run));
  EXPECT_EQ(utf8_to_utf16le(run + "\xE2\x82"), join(wide_run, units({0xFFFD})));
}

}  // namespace
}  // namespace qx

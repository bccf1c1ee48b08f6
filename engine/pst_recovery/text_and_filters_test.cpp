#include "engine/pst_recovery/text_and_filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> utf16_of(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

const std::string kHeaders = "From: a@example.com\r\nTo: b@example.com\r\nSubject: hello\r\n\r\nthe body\r\n";

// Where header runs are found in raw bytes, and where they are not: a run
// needs three header lines and a key field at the start of a line, and
// ends its body at the first unprintable byte.
TEST(HeaderFragments, FoundAtLineStartsOnly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> offsets;  // from base 1000
  };
  std::string many_false;  // key fields that start no run, then one that does
  for (int i = 0; i < 2000; ++i) many_false += "From: nobody\r\nnot a header line\r\n";
  const std::string mid_line = "xxFrom: a\r\nTo: b\r\nSubject: c\r\n\r\nbody";
  std::vector<std::uint8_t> wide_odd = {0x41};
  for (std::uint8_t b : utf16_of("\r\n" + kHeaders)) wide_odd.push_back(b);
  const std::vector<Case> cases = {
      {"at the very start", bytes_of(kHeaders + std::string(1, '\0') + "junk"), {1000}},
      {"after a line end", bytes_of("garbage\n" + kHeaders), {1008}},
      {"key in mid line", bytes_of(mid_line), {}},
      {"two header lines only", bytes_of("From: a\r\nTo: b\r\n\r\nbody"), {}},
      {"no key field", bytes_of("To: a\r\nCc: b\r\nDate: c\r\n\r\nbody"), {}},
      {"after many false starts", bytes_of(many_false + "\r\n" + kHeaders),
       {1000 + many_false.size() + 2}},
      {"two runs", bytes_of(kHeaders + std::string(1, '\0') + "\n" + kHeaders),
       {1000, 1000 + kHeaders.size() + 2}},
      {"UTF-16 text", utf16_of("zz\r\n" + kHeaders), {1000 + 2 * 4}},
      {"UTF-16 text at an odd offset", wide_odd, {1000 + 1 + 2 * 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> offsets;
    for (const HeaderFragment& f : find_header_fragments(c.bytes, 1000)) offsets.push_back(f.offset);
    EXPECT_EQ(offsets, c.offsets) << c.name;
  }
}

TEST(HeaderFragments, TextRunsToTheFirstUnprintableByteAndLimitHolds) {
  auto found = find_header_fragments(bytes_of(kHeaders + std::string(1, '\x01') + "after"), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, kHeaders);

  std::string many;
  for (int i = 0; i < 10; ++i) many += kHeaders + std::string(1, '\0') + "\n";
  EXPECT_EQ(find_header_fragments(bytes_of(many), 0, 3).size(), 3u);
  EXPECT_EQ(find_header_fragments(bytes_of(many), 0).size(), 10u);
}

}  // namespace
}  // namespace qx

#include "src/recovery/path_text.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(LossyUtf8, ReplacesEachByteThatStartsNoCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ascii.pst", "plain/ascii.pst"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF.pst", "bad\xEF\xBF\xBD.pst"},
      {"\xC3", "\xEF\xBF\xBD"},                        // truncated at the end
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x93\xA7", "\xF0\x9F\x93\xA7"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

}  // namespace
}  // namespace qx

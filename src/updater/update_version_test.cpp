#include "src/updater/update_version.h"

#include <gtest/gtest.h>

namespace qx::updater {
namespace {

TEST(AppVersionText, ParsesOrQuotesTheTextAsPassed) {
  struct Case {
    const char* text;
    AppVersion version;
    const char* error;
  };
  const Case cases[] = {
      {"V2.0", {2, 0, 0}, nullptr},
      {"3.1.4-beta+5", {3, 1, 4}, nullptr},
      {" vv7 ", {7, 0, 0}, nullptr},
      {"\xE2\x80\x83" "1.2.3\xC2\xA0", {1, 2, 3}, nullptr},  // em space, no-break space
      {"18446744073709551615.0.1", {18446744073709551615ull, 0, 1}, nullptr},
      {"1.", {}, "Invalid minor version in '1.'"},
      {"1.2.3.4", {}, "Too many version segments in '1.2.3.4'"},
      {"1.2.3.", {}, "Too many version segments in '1.2.3.'"},
      {"1.2.x.4", {}, "Invalid patch version in '1.2.x.4'"},
      {"v", {}, "Empty version string: 'v'"},
      {" -rc1", {}, "Empty version string: ' -rc1'"},
      {"18446744073709551616", {}, "Invalid major version in '18446744073709551616'"},
      {"+1.2", {}, "Empty version string: '+1.2'"},
      {"1.-2", {}, "Invalid minor version in '1.-2'"},
      {"1 .2", {}, "Invalid major version in '1 .2'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_app_version(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.version) << c.text;
    }
  }
  EXPECT_LT(*parse_app_version("1.9.9"), *parse_app_version("1.10.0"));
  EXPECT_LT(*parse_app_version("1.2"), *parse_app_version("1.2.1"));
  EXPECT_EQ(*parse_app_version("v1.2.0"), *parse_app_version("1.2"));
}

TEST(PackageNames, OneUnderscorePerCharacterThatIsNotKept) {
  EXPECT_EQ(package_file_names("V1.2.3 beta").package, "QX-Vantrel-PST-OST-Recovery-Setup-1.2.3_beta.tar.gz");
  EXPECT_EQ(package_file_names("V1.2.3 beta").partial, "QX-Vantrel-PST-OST-Recovery-Setup-1.2.3_beta.tar.gz.part");
  EXPECT_EQ(package_file_names(" 2.0/../x ").package, "QX-Vantrel-PST-OST-Recovery-Setup-2.0_.._x.tar.gz");
  EXPECT_EQ(package_file_names("1.0-\xC3\xA9t\xC3\xA9").package, "QX-Vantrel-PST-OST-Recovery-Setup-1.0-_t_.tar.gz");
}

}  // namespace
}  // namespace qx::updater

#include "platform/shell/page_policy.h"

#include <gtest/gtest.h>

namespace qx::shell {
namespace {

TEST(PagePolicy, ContentSecurityPolicyInItsOrder) {
  EXPECT_EQ(content_security_policy("ws://127.0.0.1:5"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https: http:; "
            "style-src-attr 'unsafe-inline'; font-src 'self' data: https: http:; "
            "img-src 'self' data: blob: https: http:; media-src 'self' data: blob: https: http:; "
            "frame-src 'self' data: blob:; connect-src 'self' ipc: ws://127.0.0.1:5 https://oauth2.googleapis.com; "
            "object-src 'none'; base-uri 'self'; form-action 'none';");
  EXPECT_NE(content_security_policy("").find("connect-src 'self' ipc: https://oauth2.googleapis.com;"),
            std::string::npos);
}

TEST(PagePolicy, OpenerHandsOnlyWebMailAndPhoneAddressesToTheSystem) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/help", true},  {"http://example.com", true},    {"HTTPS://EXAMPLE.COM", true},
      {"mailto:support@example.com", true}, {"tel:+15551234", true},       {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"smb://server/share", false},  {"/home/user/a.pst", false},
      {"https:", false},                    {"http:/x", false},             {"mailto:", false},
      {"", false},                          {"qx://app/index.html", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_may_open(url), allowed) << url;
}

}  // namespace
}  // namespace qx::shell

// What every shell applies to the pages it serves: the content-security
// policy, the addresses the opener may hand to the system, and the window
// definitions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx::shell {

// The origin of the OAuth 2.0 token endpoint that pages may reach (a setting).
inline constexpr std::string_view kOAuthTokenOrigin = "https://oauth2.googleapis.com";

// The policy, directive by directive; `channel_origins` (space separated) are
// the command channel's origins, added to connect-src after 'self' ipc:.
std::string content_security_policy(std::string_view channel_origins);

// True for http:, https:, mailto: and tel: addresses (scheme compared without
// case); everything else (file:, javascript:, custom schemes) is refused.
bool opener_may_open(std::string_view url);

// The address of an opener call: `path` of plugin:shell|open, `url` of
// plugin:opener|open_url; empty when it is missing or not a text.
std::string opener_address(std::string_view command, const nlohmann::json& args);

struct WindowDefinition {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  bool visible;
  bool always_on_top;
};

inline constexpr WindowDefinition kMainWindow{"main", "index.html", "QX Vantrel PST/OST Recovery Tool", 1000, 700,
                                              false, false};
inline constexpr WindowDefinition kSplashWindow{"splashscreen", "/splash.html", "Splashscreen", 700, 394, true, true};

}  // namespace qx::shell

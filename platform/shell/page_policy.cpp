#include "platform/shell/page_policy.h"

#include <array>

namespace qx::shell {

std::string content_security_policy(std::string_view channel_origins) {
  std::string connect = "'self' ipc:";
  if (!channel_origins.empty()) {
    connect += ' ';
    connect += channel_origins;
  }
  connect += ' ';
  connect += kOAuthTokenOrigin;
  const std::array<std::pair<std::string_view, std::string>, 12> directives{{
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline' https: http:"},
      {"style-src-attr", "'unsafe-inline'"},
      {"font-src", "'self' data: https: http:"},
      {"img-src", "'self' data: blob: https: http:"},
      {"media-src", "'self' data: blob: https: http:"},
      {"frame-src", "'self' data: blob:"},
      {"connect-src", connect},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'none'"},
  }};
  std::string policy;
  for (const auto& [name, sources] : directives) {
    if (!policy.empty()) policy += ' ';
    policy += name;
    policy += ' ';
    policy += sources;
    policy += ';';
  }
  return policy;
}

bool opener_may_open(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
  return false;
}

std::string opener_address(std::string_view command, const nlohmann::json& args) {
  const char* key = command == "plugin:shell|open" ? "path" : "url";
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace qx::shell

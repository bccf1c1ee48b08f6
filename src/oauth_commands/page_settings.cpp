#include "src/oauth_commands/page_settings.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/user_paths/user_paths.h"

namespace qx {
namespace {

void from_env(std::string& value, const char* name) {
  if (const char* text = std::getenv(name); text && *text) value = text;
}

std::string desktop_folder() {
  std::string found;
  if (FILE* pipe = ::popen("xdg-user-dir DESKTOP 2>/dev/null", "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) found += buffer;
    ::pclose(pipe);
  }
  while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  if (!found.empty()) return found;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "") + "/Desktop";
}

}  // namespace

PageSettings page_settings_from_environment() {
  PageSettings s;
  auto folder = settings_dir();
  auto service = folder ? load_service_settings(*folder) : Result<ServiceSettings>(std::unexpected(folder.error()));
  if (service) {
    s.service = std::move(*service);
  } else {
    apply_service_settings_environment(s.service);  // a broken settings file leaves the defaults
  }
  from_env(s.google_api_endpoint, "QX_GOOGLE_API_ENDPOINT");
  from_env(s.zoho_imap_stem, "QX_ZOHO_IMAP_STEM");
  from_env(s.product_page_url, "QX_PRODUCT_PAGE_URL");
  if (const char* font = std::getenv("QX_OAUTH_FONT_URL")) s.font_css_url = font;  // empty turns it off
  if (const char* port = std::getenv("QX_OAUTH_PORT")) {
    std::string_view text(port);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535)
      s.oauth_port = static_cast<std::uint16_t>(value);
  }
  s.desktop = desktop_folder();
  return s;
}

std::string sign_in_url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto rest = url.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  std::string out(url.substr(0, scheme_end + 3));
  out += authority;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nlohmann::json page_settings_json(const PageSettings& s, bool secrets_persistent) {
  return {
      {"identityEndpoint", s.service.identity_base_url},
      {"clientId", s.service.oauth_client_id},
      {"zohoImapStem", s.zoho_imap_stem},
      {"oauthPort", s.oauth_port},
      {"desktop", s.desktop},
      {"secretStore", secrets_persistent ? "keyring" : "memory"},
  };
}

}  // namespace qx

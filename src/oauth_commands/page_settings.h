// The settings that the pages and the sign-in commands share: the identity
// and profile endpoints, the built-in application (client) identifier, the
// Zoho IMAP host stem, the loopback port of the browser sign-in and the
// user's desktop folder. Each has a default and an environment variable that
// replaces it (tests point them at loopback fakes).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/clients/http/service_settings.h"

namespace qx {

// The identity, Graph and Google token addresses, the sign-in application id
// and the extra CA file come from the service settings that every service
// client reads; the rest are the pages' own.
struct PageSettings {
  ServiceSettings service;
  std::string google_api_endpoint = "https://www.googleapis.com";        // QX_GOOGLE_API_ENDPOINT
  std::string zoho_imap_stem = "imap.zoho";                              // QX_ZOHO_IMAP_STEM
  std::uint16_t oauth_port = 14322;                                      // QX_OAUTH_PORT
  std::string font_css_url = "https://fonts.googleapis.com/css2?family=Inter:wght@400;600;700;800&display=swap";
  std::string product_page_url = "https://www.korvane.com/ferrowind";    // QX_PRODUCT_PAGE_URL
  std::string desktop;                                                   // xdg-user-dir DESKTOP, else ~/Desktop
};

PageSettings page_settings_from_environment();

// The origin ("scheme://host[:port]") of an absolute URL, lower-cased; empty
// when the text is not one.
std::string sign_in_url_origin(std::string_view url);

// What plugin:app|settings answers the page.
nlohmann::json page_settings_json(const PageSettings& settings, bool secrets_persistent);

}  // namespace qx

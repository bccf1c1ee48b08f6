// The browser sign-in's native side and the pages' protected store:
// start_oauth_server, exchange_oauth_token and fetch_user_email, and the
// shell services plugin:app|settings and plugin:secrets|get|set|delete.
#pragma once

#include "src/oauth_commands/page_settings.h"

namespace qx {

class App;

// The form of the authorization-code exchange. The code comes as the
// redirect carried it: it is percent-decoded once, then every field is
// encoded (everything but letters, digits and "-._~"), so "+", "/" and "="
// travel as %2B, %2F and %3D and the scope's blanks as %20.
std::string token_request_body(std::string_view client_id, std::string_view verifier, std::string_view code,
                               std::string_view redirect_uri);

// Whether the exchange may go to `url`: https, at the identity platform's or
// Google's token origin of the settings.
bool token_url_allowed(std::string_view url, const PageSettings& settings);

// The profile endpoint: Google's user information for exactly "google",
// else the Graph resource of the signed-in user.
std::string profile_url(std::string_view provider, const PageSettings& settings);

void register_oauth_commands(App& app, PageSettings settings = page_settings_from_environment());

}  // namespace qx

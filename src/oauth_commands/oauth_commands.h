// The browser sign-in's native side and the pages' protected store:
// start_oauth_server, exchange_oauth_token and fetch_user_email, and the
// shell services plugin:app|settings and plugin:secrets|get|set|delete.
#pragma once

#include "src/oauth_commands/page_settings.h"

namespace qx {

class App;

void register_oauth_commands(App& app, PageSettings settings = page_settings_from_environment());

}  // namespace qx

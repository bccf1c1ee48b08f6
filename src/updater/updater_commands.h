// Registers check_app_update, download_app_update and
// install_update_and_restart with the application.
#pragma once

namespace qx {
class App;
void register_updater_commands(App& app);
}  // namespace qx

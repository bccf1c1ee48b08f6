// Plugs the archive sessions into the application: the session state
// restored from the per-user settings, the browsing engine commands, the
// file and workspace shell commands, and the start-up and shutdown hooks.
#pragma once

namespace qx {

class App;

void register_session_layer(App& app);

}  // namespace qx

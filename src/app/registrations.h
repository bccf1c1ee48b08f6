// Where every subsystem plugs its commands into the application.
#pragma once

namespace qx {

class App;

// Calls each subsystem's registration function (engine commands into
// app.engine().commands, shell commands through app.register_command, and the
// start-up and shutdown hooks). Add one line per subsystem in
// registrations.cpp.
void register_subsystems(App& app);

}  // namespace qx

// Stand-in engine commands for the end-to-end tests of the shell, installed
// only when QX_TEST_FIXTURE_COMMANDS=1 is set in the environment. They let a
// test see engine-log lines, replies and cancellation travel the real
// channels before the archive commands exist.
#pragma once

namespace qx {

class App;

// Installs the stand-ins when the environment asks for them.
void register_fixture_commands_if_asked(App& app);

}  // namespace qx

// The desktop application: splash window, then the main window.
#pragma once

namespace qx {

// Runs the start-up sequence and the GTK main loop; returns the exit code
// (101 when the shell context cannot be produced).
int run_desktop_mode(bool inspector);

}  // namespace qx

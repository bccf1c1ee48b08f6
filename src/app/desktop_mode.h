// The desktop application: splash window, then the main window.
#pragma once

namespace qx {

// The module that holds the desktop windows (and the only part of the
// application that links GTK and WebKitGTK), beside the executable.
inline constexpr const char* kDesktopModuleName = "qx-vantrel-desktop.so";

// Loads the module and runs its start-up sequence and GTK main loop; returns
// the exit code (101 when the shell context cannot be produced, 1 when the
// module does not load).
int run_desktop_mode(bool inspector);

}  // namespace qx

// The module's entry point: runs the desktop application, returns its exit
// code.
extern "C" int qx_desktop_main(int inspector);

/*
 * Turns the command line into one of three run modes and returns that mode's result as the process
 * exit code. A request given with --exec wins over --serve, and the desktop is the fallback,
 * entered only after a display check.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/app/desktop_mode.h"
#include "src/app/exec_mode.h"
#include "src/app/serve_mode.h"

int main(int argc, char** argv) {
  CLI::App cli{"qx-vantrel: open, repair and export PST and OST archives"};
  std::string exec_request;
  bool serve = false;
  qx::ServeModeOptions serve_options;
  cli.add_option("--exec", exec_request, "run one engine request (CommandRequest JSON) and print its reply");
  cli.add_flag("--serve", serve, "serve the pages to a browser on 127.0.0.1 (the address is printed)");
  cli.add_option("--port", serve_options.port, "port for --serve (default: any free port)");
  cli.add_flag("--scripted-dialogs", serve_options.scripted_dialogs,
               "with --serve: file dialogs answer what the page scripted (for tests)");
  bool inspector = false;
  cli.add_flag("--inspector", inspector, "desktop: enable the web inspector");
  CLI11_PARSE(cli, argc, argv);
  // Counts occurrences instead of testing the string, so an explicitly empty --exec still reaches
  // exec mode, not the desktop.
  if (cli.count("--exec") > 0) return qx::run_exec_mode(exec_request);
  if (serve) return qx::run_serve_mode(serve_options);
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset, and either one alone is enough.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    std::fputs("qx-vantrel: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); use --serve to open the "
               "application in a browser.\n",
               stderr);
    return 1;
  }
  return qx::run_desktop_mode(inspector);
}

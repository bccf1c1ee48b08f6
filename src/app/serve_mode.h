// --serve: the application's pages and command channel on loopback.
#pragma once

#include <cstdint>

namespace qx {

struct ServeModeOptions {
  std::uint16_t port = 0;
  bool scripted_dialogs = false;
};

// Serves until SIGINT or SIGTERM; prints the address (with its token) on
// stdout. Returns the process exit code.
int run_serve_mode(const ServeModeOptions& options);

}  // namespace qx

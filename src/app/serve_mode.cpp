/*
 * Runs the application behind a ServeShell: commands are registered and the call handler is
 * installed before listening starts, then setup, the blocking run and on_exit follow in that
 * order.
 */
#include "src/app/serve_mode.h"

#include <cstdio>

#include "platform/serve/serve_shell.h"
#include "src/app/registrations.h"
#include "src/lib/app.h"
#include "src/lib/app_context.h"

namespace qx {

int run_serve_mode(const ServeModeOptions& options) {
  shell::ServeOptions serve_options;
  serve_options.port = options.port;
  serve_options.scripted_dialogs = options.scripted_dialogs;
  serve_options.app_version = std::string(app_version());
  auto shell = std::make_shared<shell::ServeShell>(serve_options);
  int exit_code = 0;
  {
    App app(shell, {}, app_options_from_environment());
    register_subsystems(app);
    shell->set_call_handler(app.call_handler());
    if (auto listening = shell->listen(); !listening) {
      // Leaves before setup(), so on_exit() is not called on this path either.
      std::fprintf(stderr, "qx-vantrel: cannot serve: %s\n", listening.error().render().c_str());
      return 1;
    }
    std::printf("Serving QX Vantrel on %s\n", shell->url().c_str());
    // A piped stdout is block-buffered, so without the flush the address could stay unseen while
    // run() blocks.
    std::fflush(stdout);
    app.setup();
    shell->run();
    app.on_exit();
  }
  return exit_code;
}

}  // namespace qx

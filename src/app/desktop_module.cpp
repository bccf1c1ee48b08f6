// The desktop application proper, built as a module of its own: it alone
// links GTK and WebKitGTK, so that a run with --exec or --serve never loads
// them (about 180 libraries, most of a short request's time).
#include <cstdio>

#include "platform/desktop/desktop_shell.h"
#include "src/app/desktop_mode.h"
#include "src/app/registrations.h"
#include "src/lib/app.h"
#include "src/lib/app_context.h"

extern "C" __attribute__((visibility("default"))) int qx_desktop_main(int inspector) {
  using namespace qx;
  auto shell = std::make_shared<shell::DesktopShell>(shell::DesktopOptions{inspector != 0, std::string(app_version())});
  App app(shell, {}, app_options_from_environment());
  register_subsystems(app);

  auto context = generate_app_context_on_startup_thread();
  if (!context) {
    std::fprintf(stderr, "qx-vantrel: creating the generated shell context failed: %s\n",
                 context.error().render().c_str());
    return 101;
  }
  if (auto created = shell->create_windows(app.call_handler()); !created) {
    std::fprintf(stderr, "qx-vantrel: building the application failed: %s\n", created.error().render().c_str());
    return 1;
  }
  app.setup();
  shell->run();
  app.on_exit();
  return 0;
}

#include "src/app/desktop_mode.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/desktop/desktop_shell.h"
#include "src/app/registrations.h"
#include "src/lib/app.h"
#include "src/lib/app_context.h"

namespace qx {
namespace {

// QX_TEST_FALLBACK_MS moves the main-window fallback, so that a test of the
// splash page's own request cannot race it on a slow machine.
AppOptions desktop_app_options() {
  AppOptions options;
  if (const char* text = std::getenv("QX_TEST_FALLBACK_MS")) {
    std::string_view digits(text);
    unsigned long ms = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec == std::errc() && end == digits.data() + digits.size()) options.fallback_delay = std::chrono::milliseconds(ms);
  }
  return options;
}

}  // namespace

int run_desktop_mode(bool inspector) {
  auto shell = std::make_shared<shell::DesktopShell>(shell::DesktopOptions{inspector});
  App app(shell, {}, desktop_app_options());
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

}  // namespace qx

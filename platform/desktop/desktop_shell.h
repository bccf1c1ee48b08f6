// The desktop shell: GTK 3 windows with WebKitGTK 4.1 web views.
//
// - Windows `main` (1000 x 700, created hidden) and `splashscreen` (700 x
//   394, visible, kept above), both undecorated, transparent and centred.
// - The embedded front end is served from the custom scheme qx://app/ with
//   the content-security policy on HTML pages; the origin never changes from
//   run to run, and the web views keep their storage in the per-user
//   settings folder, so the page's local storage survives restarts.
// - The command channel is the script message handler "qx"; replies and
//   events reach a window through script evaluation, from one FIFO queue per
//   window.
// - Frameless-window operations, file drops with real paths (event
//   "drag-drop"), native file dialogs (GtkFileChooserNative) and an opener
//   that hands only http(s), mailto and tel addresses to the system.
// Every GTK and WebKit call runs on the main loop; the public operations are
// safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "engine/common/error.h"
#include "platform/shell/shell.h"

namespace qx::shell {

struct DesktopOptions {
  bool open_inspector = false;
  std::string app_version;  // what plugin:app|version answers
};

class DesktopShell : public Shell {
 public:
  explicit DesktopShell(DesktopOptions options = {});
  ~DesktopShell() override;

  // Initialises GTK (fails without a display) and creates both windows.
  Result<void> create_windows(CallHandler handler);

  // Runs the GTK main loop until `main` is destroyed or quit() is called.
  // `on_exit` runs on the main thread when the loop ends.
  void run();
  void quit();

  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override;
  bool window_exists(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void set_focus(std::string_view label) override;
  void close(std::string_view label) override;
  std::optional<bool> is_visible(std::string_view label) override;
  void exit_application() override { quit(); }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qx::shell

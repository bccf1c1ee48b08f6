// The running application: the engine state, the asynchronous runtime, the
// shell it talks through, and the table of shell commands that the pages may
// call. One App exists per process.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"
#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"

namespace qx {

class App;

// A shell command's handler: runs as a task on the asynchronous runtime and
// answers a JSON value, or an error text that refuses the call.
using AppCommandHandler =
    std::function<asio::awaitable<shell::CallResult>(App& app, const nlohmann::json& args)>;

// The sixteen commands of the table, compared as whole, case-sensitive byte
// strings.
const std::array<std::string_view, 16>& app_command_names();

// The shell-service commands that the application itself answers (its
// settings for the pages and the protected store); the shells pass them on.
const std::array<std::string_view, 4>& app_plugin_command_names();

// Start-up and shutdown work that the archive-session layer plugs in.
struct AppHooks {
  // Runs once as a task after set-up (the prompt clean-up of the recovery
  // workspace); its outcome is not looked at.
  std::function<void(EngineState&)> startup_cleanup;
  // Runs when the application exits and when window `main` is destroyed
  // (possibly twice): empties the archive sessions and deletes their
  // temporary files.
  std::function<void(EngineState&)> drop_sessions;
};

// The asynchronous runtime's threads: the machine's cores, 2 to 16.
unsigned default_runtime_threads();

struct AppOptions {
  unsigned runtime_threads = default_runtime_threads();
  std::chrono::milliseconds fallback_delay{7000};
  std::chrono::milliseconds hand_over_show_wait{150};
  std::chrono::milliseconds hand_over_hide_wait{50};
};

// The defaults, with the fallback's delay taken from QX_TEST_FALLBACK_MS
// (whole milliseconds) when set: tests of the splash page's own request move
// the fallback out of its way, however slowly a busy machine loads the page.
AppOptions app_options_from_environment();

class App {
 public:
  App(std::shared_ptr<shell::Shell> shell, std::shared_ptr<ArchiveSessionState> sessions = {},
      AppOptions options = {});
  ~App();  // stops the runtime; pending timers are abandoned
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  EngineState& engine() { return engine_; }
  shell::Shell& shell() { return *shell_; }
  asio::thread_pool& runtime() { return runtime_; }
  // What engine commands receive to send engine-log lines.
  const AppHandle& handle() const { return handle_; }
  AppHooks& hooks() { return hooks_; }

  // Installs the handler of one of the table's commands (false for other
  // names). transition_to_main_window (answered at once, before the hand-over
  // starts), execute_command and cancel_command are built in. Call before the
  // shell starts.
  bool register_command(std::string_view name, AppCommandHandler handler);
  // The same for one of app_plugin_command_names().
  bool register_plugin_command(std::string_view name, AppCommandHandler handler);

  // The shell's call handler: for a table name, starts the command as a task
  // and returns true at once; for any other name returns false untouched.
  bool dispatch_app_command(shell::IncomingCall&& call);
  shell::CallHandler call_handler();

  // The set-up hook: starts the start-up clean-up and the 7 s fallback.
  void setup();
  // The run events that matter: the application exits / `main` is destroyed.
  void on_exit();

  // Starts the splash-to-main hand-over as a task.
  void spawn_hand_over();
  asio::awaitable<void> hand_over_to_main_window();

 private:
  asio::awaitable<void> main_window_fallback();
  asio::awaitable<void> sleep(std::chrono::milliseconds duration);

  std::shared_ptr<shell::Shell> shell_;
  AppOptions options_;
  EngineState engine_;
  AppHandle handle_;
  AppHooks hooks_;
  std::map<std::string, AppCommandHandler, std::less<>> commands_;
  asio::thread_pool runtime_;
};

// The reply of a table command whose handler is not in this build.
std::string app_command_not_available(std::string_view name);

}  // namespace qx

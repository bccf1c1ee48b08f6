#include "src/lib/app.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "src/engine_dispatch/dispatcher.h"

namespace qx {

using json = nlohmann::json;

const std::array<std::string_view, 16>& app_command_names() {
  static constexpr std::array<std::string_view, 16> kNames{
      "transition_to_main_window", "execute_command",          "cancel_command",
      "scan_for_pst_files",        "scan_paths_for_pst_files", "check_file_exists",
      "open_folder",               "get_recovery_workspace",   "set_recovery_workspace",
      "cleanup_recovery_workspace", "start_oauth_server",      "exchange_oauth_token",
      "fetch_user_email",          "check_app_update",         "download_app_update",
      "install_update_and_restart",
  };
  return kNames;
}

const std::array<std::string_view, 4>& app_plugin_command_names() {
  static constexpr std::array<std::string_view, 4> kNames{"plugin:app|settings", "plugin:secrets|get",
                                                          "plugin:secrets|set", "plugin:secrets|delete"};
  return kNames;
}

unsigned default_runtime_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
}

AppOptions app_options_from_environment() {
  AppOptions options;
  if (const char* text = std::getenv("QX_TEST_FALLBACK_MS")) {
    std::string_view digits(text);
    unsigned long ms = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
      options.fallback_delay = std::chrono::milliseconds(ms);
  }
  return options;
}

std::string app_command_not_available(std::string_view name) {
  return "The command '" + std::string(name) + "' is not available in this build yet.";
}

namespace {

// Engine events travel through the shell.
class ShellEvents : public AppEvents {
 public:
  explicit ShellEvents(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  void emit_to(std::string_view window, std::string_view event, const json& payload) override {
    shell_->emit_to(window, event, payload);
  }

 private:
  std::shared_ptr<shell::Shell> shell_;
};

bool is_table_name(std::string_view name) {
  const auto& names = app_command_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_plugin_name(std::string_view name) {
  const auto& names = app_plugin_command_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

App::App(std::shared_ptr<shell::Shell> shell, std::shared_ptr<ArchiveSessionState> sessions, AppOptions options)
    : shell_(std::move(shell)),
      options_(options),
      engine_(std::move(sessions)),
      handle_(std::make_shared<ShellEvents>(shell_)),
      runtime_(std::max(1u, options.runtime_threads)) {
  register_command("execute_command", [](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    auto work = execute_command(app.handle(), app.engine(), args);
    co_return co_await std::move(work);
  });
  register_command("cancel_command", [](App& app, const json&) -> asio::awaitable<shell::CallResult> {
    co_return cancel_command(app.engine());
  });
}

App::~App() {
  // Pending timers (the fallback) are abandoned; running tasks finish.
  runtime_.stop();
  runtime_.join();
}

bool App::register_command(std::string_view name, AppCommandHandler handler) {
  if (!is_table_name(name)) return false;
  commands_[std::string(name)] = std::move(handler);
  return true;
}

bool App::register_plugin_command(std::string_view name, AppCommandHandler handler) {
  if (!is_plugin_name(name)) return false;
  commands_[std::string(name)] = std::move(handler);
  return true;
}

bool App::dispatch_app_command(shell::IncomingCall&& call) {
  if (!is_table_name(call.command) && !is_plugin_name(call.command)) return false;
  if (call.command == "transition_to_main_window" && !commands_.contains(call.command)) {
    // Answer first, then hand over in the background: the page learns
    // nothing of the outcome.
    call.respond(json(nullptr));
    spawn_hand_over();
    return true;
  }
  auto task = [](App& app, shell::IncomingCall call) -> asio::awaitable<void> {
    shell::CallResult result = std::unexpected(app_command_not_available(call.command));
    auto it = app.commands_.find(call.command);
    if (it != app.commands_.end()) {
      try {
        auto work = it->second(app, call.args);
        result = co_await std::move(work);
      } catch (const std::exception& e) {
        result = std::unexpected(call.command + " failed: " + e.what());
      }
    }
    call.respond(std::move(result));
  };
  asio::co_spawn(runtime_, task(*this, std::move(call)), asio::detached);
  return true;
}

shell::CallHandler App::call_handler() {
  return [this](shell::IncomingCall&& call) { return dispatch_app_command(std::move(call)); };
}

asio::awaitable<void> App::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void App::spawn_hand_over() { asio::co_spawn(runtime_, hand_over_to_main_window(), asio::detached); }

asio::awaitable<void> App::hand_over_to_main_window() {
  if (shell_->window_exists(shell::kMainLabel)) {
    shell_->show(shell::kMainLabel);
    shell_->set_focus(shell::kMainLabel);
  }
  co_await sleep(options_.hand_over_show_wait);
  if (!shell_->window_exists(shell::kSplashLabel)) co_return;
  shell_->hide(shell::kSplashLabel);
  co_await sleep(options_.hand_over_hide_wait);
  shell_->close(shell::kSplashLabel);
}

asio::awaitable<void> App::main_window_fallback() {
  co_await sleep(options_.fallback_delay);
  if (!shell_->window_exists(shell::kMainLabel)) co_return;
  std::optional<bool> visible = shell_->is_visible(shell::kMainLabel);
  if (visible && *visible) co_return;
  spawn_hand_over();
}

void App::setup() {
  if (hooks_.startup_cleanup) {
    asio::post(runtime_, [this] {
      try {
        hooks_.startup_cleanup(engine_);
      } catch (...) {
        // The clean-up never reports anything.
      }
    });
  }
  asio::co_spawn(runtime_, main_window_fallback(), asio::detached);
}

void App::on_exit() {
  if (hooks_.drop_sessions) hooks_.drop_sessions(engine_);
}

}  // namespace qx

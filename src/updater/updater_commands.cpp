/*
 * Connects the update commands to the running application. It fills the hooks with the real
 * settings, HTTP client, progress event, executable lookup, script launch and exit, moves them
 * into one Updater and registers three handlers that share it. Each handler awaits its Updater
 * method and passes an error text on unchanged.
 */
#include "src/updater/updater_commands.h"

#include "engine/clients/http/service_settings.h"
#include "platform/user_paths/user_paths.h"
#include "src/lib/app.h"
#include "src/lib/app_context.h"
#include "src/updater/curl_update_http.h"
#include "src/updater/hand_over.h"
#include "src/updater/updater.h"

namespace qx {

using json = nlohmann::json;

void register_updater_commands(App& app) {
  updater::UpdaterHooks hooks;
  hooks.settings = [] { return updater::load_update_settings(); };
  auto executor = app.runtime().get_executor();
  hooks.http = [executor](const updater::UpdateSettings& settings, const updater::UpdateTimeouts& timeouts) {
    std::filesystem::path services_ca;
    // The extra CA file is optional: without a settings folder or readable service settings the
    // path stays empty. It is looked up for each client, so a changed setting counts from the next
    // command.
    if (auto folder = settings_dir())
      if (auto services = load_service_settings(*folder)) services_ca = services->extra_ca_file;
    return updater::make_update_http(executor, settings, timeouts, services_ca);
  };
  // The hooks keep this plain pointer for as long as the handlers hold the Updater, so the shell
  // must outlive them.
  shell::Shell* shell = &app.shell();
  hooks.emit_progress = [shell](const json& payload) { shell->emit_to(shell::kMainLabel, "update-progress", payload); };
  hooks.executable = []() -> updater::Outcome<std::filesystem::path> {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return path;
  };
  hooks.exit_application = [shell] { shell->exit_application(); };
  hooks.launch = [](const updater::HandOverInputs& inputs) { return updater::launch_update_script(inputs); };
  auto updater = std::make_shared<updater::Updater>(std::string(app_version()), std::move(hooks));

  app.register_command("check_app_update", [updater](App&, const json&) -> asio::awaitable<shell::CallResult> {
    auto info = co_await updater->check();
    if (!info) co_return std::unexpected(info.error());
    co_return *info;
  });
  app.register_command("download_app_update", [updater](App&, const json&) -> asio::awaitable<shell::CallResult> {
    auto path = co_await updater->download();
    if (!path) co_return std::unexpected(path.error());
    co_return json(*path);
  });
  app.register_command("install_update_and_restart",
                       [updater](App&, const json& args) -> asio::awaitable<shell::CallResult> {
                         // For arguments that are no object, `it` is the end iterator, and the
                         // test below stops before reading through it.
                         auto it = args.is_object() ? args.find("installerPath") : args.end();
                         if (it == args.end() || !it->is_string())
                           co_return std::unexpected(std::string(
                               "command install_update_and_restart missing required key installerPath"));
                         auto done = co_await updater->install(it->get<std::string>());
                         if (!done) co_return std::unexpected(done.error());
                         co_return json(nullptr);
                       });
}

}  // namespace qx

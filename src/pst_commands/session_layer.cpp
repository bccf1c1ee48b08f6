/*
 * Connects the page's JSON commands and the application's hooks to the archive sessions. A shell
 * command checks its arguments first and answers a refusal text as std::unexpected, so the
 * functions behind it receive typed values. register_session_layer makes sure that a session state
 * exists before it registers anything, because the workspace commands dereference that pointer
 * without testing it.
 */
#include "src/pst_commands/session_layer.h"

#include "engine/search/index_build.h"
#include "src/lib/app.h"
#include "src/pst_commands/commands.h"
#include "src/pst_commands/file_finder.h"
#include "src/pst_commands/search_command.h"
#include "src/recovery/session_cache.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

using json = nlohmann::json;

// Key "path" of check_file_exists with "a string" gives: invalid args `path` for command
// `check_file_exists`: expected a string.
std::string argument_error(std::string_view key, std::string_view command, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

// The string argument `key`, or the refusal text.
std::expected<std::string, std::string> string_argument(const json& args, std::string_view key,
                                                        std::string_view command) {
  // Looks the key up in objects only; null or an array takes end() here and is refused by the test
  // below.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) return std::unexpected(argument_error(key, command, "a string"));
  return it->get<std::string>();
}

void register_shell_commands(App& app) {
  app.register_command("scan_for_pst_files", [](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    auto folder = string_argument(args, "folderPath", "scan_for_pst_files");
    if (!folder) co_return std::unexpected(folder.error());
    co_return json(scan_for_pst_files(*folder));
  });
  app.register_command("scan_paths_for_pst_files", [](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    auto it = args.is_object() ? args.find("paths") : args.end();
    // A missing key, a value that is no array and a non-string element share one refusal. An empty
    // array is valid and scans an empty list.
    bool valid = args.is_object() && it != args.end() && it->is_array();
    std::vector<std::string> paths;
    if (valid) {
      for (const auto& path : *it) {
        if (!path.is_string()) {
          // One bad element refuses the whole call; the paths gathered so far are not scanned.
          valid = false;
          break;
        }
        paths.push_back(path.get<std::string>());
      }
    }
    if (!valid) co_return std::unexpected(argument_error("paths", "scan_paths_for_pst_files", "an array of strings"));
    co_return json(scan_paths_for_pst_files(paths));
  });
  app.register_command("check_file_exists", [](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    auto path = string_argument(args, "path", "check_file_exists");
    if (!path) co_return std::unexpected(path.error());
    co_return json(check_file_exists(*path));
  });
  app.register_command("open_folder", [](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    auto path = string_argument(args, "path", "open_folder");
    if (!path) co_return std::unexpected(path.error());
    auto opened = open_folder(*path);
    if (!opened) co_return std::unexpected(opened.error());
    // Success has no value to report, so the page gets JSON null.
    co_return json(nullptr);
  });
  app.register_command("get_recovery_workspace", [](App& app, const json&) -> asio::awaitable<shell::CallResult> {
    co_return get_recovery_workspace_info(*app.engine().session_state);
  });
  app.register_command("set_recovery_workspace", [](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    // Stays empty for a missing key, an explicit null or arguments that are no object, which asks
    // for the default workspace. A value of another type is refused before the setting is touched.
    std::optional<std::string> path;
    if (args.is_object()) {
      auto it = args.find("path");
      if (it != args.end() && !it->is_null()) {
        if (!it->is_string()) co_return std::unexpected(argument_error("path", "set_recovery_workspace", "a string or null"));
        path = it->get<std::string>();
      }
    }
    auto info = set_recovery_workspace_path(*app.engine().session_state, path);
    if (!info) co_return std::unexpected(info.error());
    co_return *info;
  });
  app.register_command("cleanup_recovery_workspace", [](App& app, const json&) -> asio::awaitable<shell::CallResult> {
    co_return cleanup_recovery_workspace_files(*app.engine().session_state, /*prompt=*/true);
  });
}

}  // namespace

void register_session_layer(App& app) {
  EngineState& engine = app.engine();
  // A state that is already set is kept, so registering does not replace the sessions it holds.
  if (!engine.session_state) engine.session_state = restore_workspace_settings();
  register_pst_commands(engine.commands);
  register_search_command(engine);
  register_shell_commands(app);
  // Tests the pointer when the hook runs, not when it is set. Both results are dropped, so a
  // clean-up that fails is not reported from here.
  app.hooks().startup_cleanup = [](EngineState& state) {
    if (state.session_state) (void)cleanup_recovery_workspace_files(*state.session_state, /*prompt=*/true);
    (void)sweep_search_indexes(search_index_dir(), kSearchIndexMaxAge);
  };
  app.hooks().drop_sessions = [](EngineState& state) {
    if (state.session_state) drop_scan_session_cache(*state.session_state);
  };
}

}  // namespace qx

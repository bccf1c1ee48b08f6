#include "src/oauth_commands/oauth_commands.h"

#include <memory>

#include "platform/secrets/secret_store.h"
#include "src/lib/app.h"
#include "src/oauth_commands/oauth_listener.h"

namespace qx {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kLongestWaitMs = 30 * 60 * 1000;

struct OAuthState {
  explicit OAuthState(PageSettings s) : settings(std::move(s)) {}
  PageSettings settings;
  OAuthListeners listeners;
  secrets::SecretStore secrets;
};

std::string bad_argument(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

std::expected<std::string, std::string> string_arg(const json& args, std::string_view command, std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) return std::unexpected(bad_argument(command, key, "a string"));
  return it->get<std::string>();
}

}  // namespace

void register_oauth_commands(App& app, PageSettings settings) {
  auto state = std::make_shared<OAuthState>(std::move(settings));

  app.register_command("start_oauth_server", [state](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    constexpr std::string_view kName = "start_oauth_server";
    auto port = args.is_object() ? args.find("port") : args.end();
    if (port == args.end() || !port->is_number_integer() || port->get<std::int64_t>() < 0 ||
        port->get<std::int64_t>() > 65535)
      co_return std::unexpected(bad_argument(kName, "port", "a number from 0 to 65535"));
    OAuthWaitOptions options;
    options.font_css_url = state->settings.font_css_url;
    options.product_page_url = state->settings.product_page_url;
    if (auto s = args.find("state"); s != args.end() && !s->is_null()) {
      if (!s->is_string()) co_return std::unexpected(bad_argument(kName, "state", "a string"));
      options.state = s->get<std::string>();
    }
    if (auto t = args.find("timeoutMs"); t != args.end() && !t->is_null()) {
      if (!t->is_number() || t->get<double>() <= 0 || t->get<double>() > kLongestWaitMs)
        co_return std::unexpected(bad_argument(kName, "timeoutMs", "a number of milliseconds up to 30 minutes"));
      options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t->get<double>()));
    }
    const auto number = static_cast<std::uint16_t>(port->get<std::int64_t>());
    auto job = [state, number, options] { return state->listeners.wait_for_code(number, options); };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    if (!*outcome) co_return std::unexpected(outcome->error());
    co_return json(**outcome);
  });

  app.register_plugin_command("plugin:app|settings", [state](App& app, const json&) -> asio::awaitable<shell::CallResult> {
    auto job = [state] { return page_settings_json(state->settings, state->secrets.persistent()); };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
  });

  app.register_plugin_command("plugin:secrets|get", [state](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    auto key = string_arg(args, "plugin:secrets|get", "key");
    if (!key) co_return std::unexpected(key.error());
    auto job = [state, k = *key]() -> shell::CallResult {
      auto found = state->secrets.get(k);
      if (!found) return std::unexpected(found.error());
      return *found ? json(**found) : json(nullptr);
    };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
  });

  app.register_plugin_command("plugin:secrets|set", [state](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    auto key = string_arg(args, "plugin:secrets|set", "key");
    if (!key) co_return std::unexpected(key.error());
    auto value = string_arg(args, "plugin:secrets|set", "value");
    if (!value) co_return std::unexpected(value.error());
    auto job = [state, k = *key, v = *value]() -> shell::CallResult {
      auto done = state->secrets.set(k, v);
      if (!done) return std::unexpected(done.error());
      return json(nullptr);
    };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
  });

  app.register_plugin_command("plugin:secrets|delete", [state](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    auto key = string_arg(args, "plugin:secrets|delete", "key");
    if (!key) co_return std::unexpected(key.error());
    auto job = [state, k = *key]() -> shell::CallResult {
      auto done = state->secrets.remove(k);
      if (!done) return std::unexpected(done.error());
      return json(nullptr);
    };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(*outcome);
  });

  // A wait for a redirect must not keep the process from ending.
  auto previous = app.hooks().drop_sessions;
  app.hooks().drop_sessions = [previous, state](EngineState& engine) {
    if (previous) previous(engine);
    state->listeners.stop_all();
  };
}

}  // namespace qx

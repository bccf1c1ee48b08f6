/*
 * Registers the commands with which a page signs in through the browser and reaches the secret
 * store. The page drives the sign-in in three calls: wait for the redirect's code, post that code
 * to a token endpoint, then read the profile with a token. Commands check their JSON arguments
 * first and answer an error text when one does not fit. HTTP work is awaited in the coroutine,
 * while the listener and the secret store run on the engine's blocking pool. The handlers share
 * one OAuthState through a shared_ptr, which keeps it alive for as long as a handler or job holds
 * it.
 */
#include "src/oauth_commands/oauth_commands.h"

#include <array>
#include <memory>

#include "engine/clients/http/http_client.h"
#include "platform/secrets/secret_store.h"
#include "src/lib/app.h"
#include "src/oauth_commands/oauth_listener.h"

namespace qx {
namespace {

using json = nlohmann::json;

// 30 * 60 * 1000 = 1,800,000 ms. Each wait occupies a thread of the blocking pool until it ends,
// so this also bounds that.
constexpr std::int64_t kLongestWaitMs = 30 * 60 * 1000;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kTotalTimeout = std::chrono::seconds(60);
// 1 << 20 is 1,048,576 bytes; a larger reply fails the command instead of being cut short.
constexpr std::size_t kReplyCap = std::size_t{1} << 20;

// Maps a hex digit of either case to 0..15, so 'F' gives 15; -1 tells percent_decode to leave the
// text as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each well-formed escape into one byte and copies the rest: "c%2Fd+e=" becomes "c/d+e=". A
// "+" stays a plus and is not read as a blank.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%2" at the end is copied literally, as
    // is "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's ++i this passes all three characters, so output is not decoded
        // again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Sends one request of the sign-in and answers its body text, whatever the
// status; fails when nothing or only part of an answer came.
asio::awaitable<shell::CallResult> send_for_text(HttpRequest request, std::filesystem::path ca_file) {
  HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kTotalTimeout;
  options.extra_ca_file = std::move(ca_file);
  auto client = HttpClient::create(co_await asio::this_coro::executor, options);
  if (!client) co_return std::unexpected(client.error().render());
  request.max_body = kReplyCap;
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected(answer.error().render());
  // The answer can have a status and still lack part of its body; without this check the page
  // would take the fragment for the whole.
  if (answer->body_error) co_return std::unexpected(answer->body_error->render());
  // The body goes out as one JSON string, unparsed, so the page parses it and also gets to read
  // the error details of a 400.
  co_return json(answer->text());
}

// One instance serves all the commands registered below. The settings are only read once it is
// built.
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

// A non-object `args`, a missing key and a value of another type all give the same error, such as
// "invalid args `key` for command `plugin:secrets|get`: expected a string". An empty string
// passes.
std::expected<std::string, std::string> string_arg(const json& args, std::string_view command, std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) return std::unexpected(bad_argument(command, key, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::string token_request_body(std::string_view client_id, std::string_view verifier, std::string_view code,
                               std::string_view redirect_uri) {
  std::string body = "client_id=" + percent_encode_unreserved(client_id);
  body += "&code_verifier=" + percent_encode_unreserved(verifier);
  // Without the decoding, an escaped code would be escaped twice: "%2F" would go out as "%252F".
  body += "&code=" + percent_encode_unreserved(percent_decode(code));
  body += "&redirect_uri=" + percent_encode_unreserved(redirect_uri);
  // This tail is already in its encoded form; encoding it again would turn "%20" into "%2520".
  body += "&grant_type=authorization_code&scope=user.read%20mail.readwrite%20offline_access";
  return body;
}

bool token_url_allowed(std::string_view url, const PageSettings& settings) {
  // Whole origins are compared, not text prefixes, so a host that merely begins with the
  // configured one does not match.
  const std::string origin = sign_in_url_origin(url);
  // The scheme is tested on the requested address, so an identity service configured with plain
  // http cannot be used for the exchange.
  if (!origin.starts_with("https://")) return false;
  return origin == sign_in_url_origin(settings.service.identity_base_url) || origin == sign_in_url_origin(settings.service.google_token_url);
}

// Trailing slashes of the setting are dropped before joining, so a Graph base ending in "/v1.0//"
// still gives "/v1.0/me".
std::string profile_url(std::string_view provider, const PageSettings& settings) {
  if (provider == "google") {
    std::string base = settings.google_api_endpoint;
    while (base.ends_with('/')) base.pop_back();
    return base + "/oauth2/v2/userinfo";
  }
  std::string base = settings.service.graph_base_url;
  while (base.ends_with('/')) base.pop_back();
  return base + "/me";
}

void register_oauth_commands(App& app, PageSettings settings) {
  auto state = std::make_shared<OAuthState>(std::move(settings));

  app.register_command("start_oauth_server", [state](App& app, const json& args) -> asio::awaitable<shell::CallResult> {
    constexpr std::string_view kName = "start_oauth_server";
    // Port 0 is accepted and lets the system choose a port. The integer test refuses both 14322.0
    // and "14322".
    auto port = args.is_object() ? args.find("port") : args.end();
    if (port == args.end() || !port->is_number_integer() || port->get<std::int64_t>() < 0 ||
        port->get<std::int64_t>() > 65535)
      co_return std::unexpected(bad_argument(kName, "port", "a number from 0 to 65535"));
    OAuthWaitOptions options;
    options.font_css_url = state->settings.font_css_url;
    options.product_page_url = state->settings.product_page_url;
    // `args` is known to be an object here, since the port was found in it. A missing or null
    // state keeps the default of `options`.
    if (auto s = args.find("state"); s != args.end() && !s->is_null()) {
      if (!s->is_string()) co_return std::unexpected(bad_argument(kName, "state", "a string"));
      options.state = s->get<std::string>();
    }
    if (auto t = args.find("timeoutMs"); t != args.end() && !t->is_null()) {
      // Unlike the port, a fraction is accepted; it is truncated below, so 50.9 waits 50 ms.
      if (!t->is_number() || t->get<double>() <= 0 || t->get<double>() > kLongestWaitMs)
        co_return std::unexpected(bad_argument(kName, "timeoutMs", "a number of milliseconds up to 30 minutes"));
      options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(t->get<double>()));
    }
    const auto number = static_cast<std::uint16_t>(port->get<std::int64_t>());
    // The job holds its own copies, so it does not lean on this coroutine's locals while a pool
    // thread runs it.
    auto job = [state, number, options] { return state->listeners.wait_for_code(number, options); };
    auto outcome = co_await run_blocking(*app.engine().blocking_pool, job);
    if (!outcome) co_return std::unexpected(outcome.error());
    // The outer result tells whether the job ran, the inner one whether a code came. The code is
    // still percent-encoded, as token_request_body expects it.
    if (!*outcome) co_return std::unexpected(outcome->error());
    co_return json(**outcome);
  });

  app.register_command("exchange_oauth_token", [state](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    constexpr std::string_view kName = "exchange_oauth_token";
    std::array<std::string, 5> fields;
    const std::array<std::string_view, 5> keys{"url", "clientId", "codeVerifier", "code", "redirectUri"};
    // fields[i] takes the value of keys[i], so the order of `keys` fixes what fields[0] to
    // fields[4] mean below. The first unfit argument ends the command.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto value = string_arg(args, kName, keys[i]);
      if (!value) co_return std::unexpected(value.error());
      fields[i] = std::move(*value);
    }
    // Checked before the request is built, so a refused address receives neither the code nor the
    // verifier.
    if (!token_url_allowed(fields[0], state->settings))
      co_return std::unexpected(std::string("The sign-in token address is not one of the configured identity services."));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fields[0];
    request.body = token_request_body(fields[1], fields[2], fields[3], fields[4]);
    add_header(request, "Content-Type", "application/x-www-form-urlencoded");
    auto work = send_for_text(std::move(request), state->settings.service.extra_ca_file);
    co_return co_await std::move(work);
  });

  app.register_command("fetch_user_email", [state](App&, const json& args) -> asio::awaitable<shell::CallResult> {
    constexpr std::string_view kName = "fetch_user_email";
    auto provider = string_arg(args, kName, "provider");
    if (!provider) co_return std::unexpected(provider.error());
    auto token = string_arg(args, kName, "token");
    if (!token) co_return std::unexpected(token.error());
    HttpRequest request;
    // The page names a provider, not an address, so the token goes to an endpoint taken from the
    // settings. The answer is the whole profile body, not just the email.
    request.url = profile_url(*provider, state->settings);
    add_bearer(request, *token);
    auto work = send_for_text(std::move(request), state->settings.service.extra_ca_file);
    co_return co_await std::move(work);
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
      // A key without a stored value answers null, which the page can tell from an error.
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
      // Success answers null; a refusal by the store reaches the page as its error text.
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
  // The earlier hook is kept and runs first. stop_all then gives each open wait up to five seconds
  // to close.
  app.hooks().drop_sessions = [previous, state](EngineState& engine) {
    if (previous) previous(engine);
    state->listeners.stop_all();
  };
}

}  // namespace qx

#include "engine/clients/token/token_provider.h"

#include "engine/clients/mod/json_reply.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"

namespace qx {
namespace {

using std::chrono::seconds;

constexpr seconds kDefaultLifetime{3600};
constexpr seconds kMaxLifetime{365LL * 24 * 3600};
constexpr std::size_t kMaxTokenAnswer = std::size_t{1} << 20;
constexpr auto kTokenRequestTimeout = std::chrono::seconds(30);

enum class Grant { ClientCredentials, Refresh };

struct TokenAnswer {
  std::string access_token;
  seconds lifetime = kDefaultLifetime;
  std::optional<std::string> refresh_token;
};

seconds lifetime_of(const nlohmann::json& answer) {
  auto found = answer.find("expires_in");
  if (found == answer.end()) return kDefaultLifetime;
  if (found->is_number_unsigned()) return std::min(seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                        found->get<std::uint64_t>(), kMaxLifetime.count()))),
                                                    kMaxLifetime);
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return std::min(seconds(found->get<std::int64_t>()), kMaxLifetime);
  return kDefaultLifetime;
}

std::optional<std::string> string_member(const nlohmann::json& answer, const char* name) {
  auto found = answer.find(name);
  if (found == answer.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<HttpClient> make_token_http(const ClientContext& context) {
  auto options = http_options_for(context.settings);
  options.total_timeout = kTokenRequestTimeout;
  auto client = HttpClient::create(context.executor, options);
  if (!client) {
    const auto& detail = client.error().detail();
    if (detail.starts_with("HTTP client init failed: ")) return fail(client.error());
    return fail(EngineError::protocol("HTTP client init failed: " + detail));
  }
  return client;
}

// One POST of the form to the token endpoint, and the reading of its answer.
asio::awaitable<Result<TokenAnswer>> request_token(const HttpClient& http, const std::string& url,
                                                   std::vector<std::pair<std::string, std::string>> fields,
                                                   Grant grant, std::string tenant) {
  const bool refresh = grant == Grant::Refresh;
  HttpRequest request{.method = HttpMethod::Post, .url = url, .max_body = kMaxTokenAnswer};
  set_form_body(request, fields);
  auto sent = co_await http.send(std::move(request));
  if (!sent)
    co_return fail(EngineError::protocol(std::string(refresh ? "OAuth refresh request failed: " : "OAuth request failed: ") +
                                         sent.error().detail()));
  if (sent->body_error)
    co_return fail(EngineError::protocol(
        std::string(refresh ? "OAuth refresh body read failed: " : "OAuth body read failed: ") +
        sent->body_error->detail()));
  std::string body = sent->text();
  if (!sent->ok()) {
    if (refresh)
      co_return fail(EngineError::authentication_failed("OAuth refresh failed (HTTP " + http_status_text(sent->status) +
                                                        "): " + one_line_text(body)));
    co_return fail(EngineError::protocol("OAuth token acquisition failed for tenant " + tenant + " (HTTP " +
                                         http_status_text(sent->status) + "): " + one_line_text(body)));
  }
  auto parsed = parse_json_reply(body);
  if (!parsed) {
    if (refresh) co_return fail(map_refresh_json_error(parsed.error()));
    co_return fail(EngineError::invalid_data("Invalid OAuth JSON: " + parsed.error()));
  }
  TokenAnswer answer;
  auto token = string_member(*parsed, "access_token");
  if (refresh) {
    auto checked = require_refresh_access_token(token);
    if (!checked) co_return fail(checked.error());
    answer.access_token = std::move(*checked);
    answer.refresh_token = clone_optional_text(string_member(*parsed, "refresh_token"));
  } else {
    auto checked = require_access_token(token);
    if (!checked) co_return fail(checked.error());
    answer.access_token = std::move(*checked);
  }
  answer.lifetime = parsed->is_object() ? lifetime_of(*parsed) : kDefaultLifetime;
  co_return answer;
}

}  // namespace

Result<std::string> require_access_token(const std::optional<std::string>& access_token) {
  if (!access_token) return fail(EngineError::invalid_data("OAuth response missing access_token"));
  return *access_token;
}

Result<std::string> require_refresh_access_token(const std::optional<std::string>& access_token) {
  if (!access_token) return fail(EngineError::invalid_data("OAuth refresh response missing access_token"));
  return *access_token;
}

EngineError map_refresh_json_error(const std::string& description) {
  return EngineError::invalid_data("Invalid OAuth refresh JSON: " + description);
}

std::optional<std::string> clone_optional_text(const std::optional<std::string>& text) { return text; }

asio::awaitable<Result<std::string>> StaticTokenProvider::get_token(bool) { co_return access_token_; }

std::string graph_default_scope(const ServiceSettings& settings) {
  std::string resource = settings.graph_resource;
  while (!resource.empty() && resource.back() == '/') resource.pop_back();
  return resource + "/.default";
}

Result<std::string> tenant_token_url(const ServiceSettings& settings, std::string_view tenant) {
  bool valid = !tenant.empty();
  for (char c : tenant)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      valid = false;
  if (!valid) return fail(EngineError::invalid_argument("Tenant id may hold only letters, digits, '.' and '-'."));
  std::string base = settings.identity_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(tenant) + "/oauth2/v2.0/token";
}

// --- client credentials -----------------------------------------------------

ClientCredentialsTokenProvider::ClientCredentialsTokenProvider(const ClientContext& context, HttpClient http)
    : clock_(context.clock), http_(std::move(http)) {}

Result<std::shared_ptr<ClientCredentialsTokenProvider>> ClientCredentialsTokenProvider::create(
    const ClientContext& context, std::string tenant, std::string client_id, std::string client_secret,
    std::optional<std::string> scope) {
  auto url = TRY(tenant_token_url(context.settings, tenant));
  auto http = TRY(make_token_http(context));
  auto provider = std::make_shared<ClientCredentialsTokenProvider>(context, std::move(http));
  provider->tenant_ = std::move(tenant);
  provider->client_id_ = std::move(client_id);
  provider->client_secret_ = std::move(client_secret);
  provider->scope_ = scope ? std::move(*scope) : graph_default_scope(context.settings);
  provider->token_url_ = std::move(url);
  return provider;
}

asio::awaitable<Result<std::string>> ClientCredentialsTokenProvider::get_token(bool force_refresh) {
  auto cached_fresh = [this]() -> std::optional<std::string> {
    if (cache_ && clock_->now() + kTokenRenewMargin < cache_->expires_at) return cache_->access_token;
    return std::nullopt;
  };
  if (!force_refresh) {
    auto shared = co_await cache_lock_.lock_shared();
    if (auto token = cached_fresh()) co_return *token;
  }
  auto refresh_guard = co_await refresh_lock_.lock();
  if (!force_refresh) {
    auto shared = co_await cache_lock_.lock_shared();
    if (auto token = cached_fresh()) co_return *token;
  }
  std::vector<std::pair<std::string, std::string>> fields = {{"client_id", client_id_},
                                                             {"client_secret", client_secret_},
                                                             {"scope", scope_},
                                                             {"grant_type", "client_credentials"}};
  auto answer = co_await request_token(http_, token_url_, std::move(fields), Grant::ClientCredentials, tenant_);
  if (!answer) co_return fail(answer.error());
  {
    auto exclusive = co_await cache_lock_.lock();
    cache_ = CachedToken{answer->access_token, clock_->now() + answer->lifetime};
  }
  co_return answer->access_token;
}

// --- refresh token ----------------------------------------------------------

RefreshTokenProvider::RefreshTokenProvider(const ClientContext& context, HttpClient http, RefreshTokenConfig config)
    : clock_(context.clock),
      http_(std::move(http)),
      token_url_(std::move(config.token_url)),
      client_id_(std::move(config.client_id)) {
  if (config.client_secret && !is_blank_text(*config.client_secret)) client_secret_ = std::move(config.client_secret);
  if (config.scope && !is_blank_text(*config.scope)) scope_ = std::move(config.scope);
  if (config.expires_in && !is_blank_text(config.access_token)) {
    auto lifetime = std::min<std::uint64_t>(*config.expires_in, kMaxLifetime.count());
    state_.expires_at = clock_->now() + seconds(static_cast<std::int64_t>(lifetime));
  }
  state_.access_token = std::move(config.access_token);
  state_.refresh_token = std::move(config.refresh_token);
}

Result<std::shared_ptr<RefreshTokenProvider>> RefreshTokenProvider::create(const ClientContext& context,
                                                                           RefreshTokenConfig config) {
  auto http = TRY(make_token_http(context));
  return std::make_shared<RefreshTokenProvider>(context, std::move(http), std::move(config));
}

bool RefreshTokenProvider::fresh(const State& state) const {
  return !state.expires_at || clock_->now() + kTokenRenewMargin < *state.expires_at;
}

asio::awaitable<Result<std::string>> RefreshTokenProvider::get_token(bool force_refresh) {
  if (!force_refresh) {
    auto shared = co_await state_lock_.lock_shared();
    if (!is_blank_text(state_.access_token) && fresh(state_)) co_return state_.access_token;
  }
  auto refresh_guard = co_await refresh_lock_.lock();
  std::string refresh_token;
  {
    auto shared = co_await state_lock_.lock_shared();
    if (!is_blank_text(state_.access_token)) {
      if (!force_refresh && fresh(state_)) co_return state_.access_token;
      if (force_refresh && state_.refreshed_at && clock_->now() - *state_.refreshed_at < seconds(5))
        co_return state_.access_token;
    }
    refresh_token = state_.refresh_token;
  }
  if (is_blank_text(refresh_token))
    co_return fail(EngineError::authentication_failed(
        "OAuth refresh token is empty; cannot refresh expired access token."));
  std::vector<std::pair<std::string, std::string>> fields = {
      {"client_id", client_id_}, {"refresh_token", refresh_token}, {"grant_type", "refresh_token"}};
  if (client_secret_) fields.emplace_back("client_secret", *client_secret_);
  if (scope_) fields.emplace_back("scope", *scope_);
  auto answer = co_await request_token(http_, token_url_, std::move(fields), Grant::Refresh, std::string());
  if (!answer) co_return fail(answer.error());
  {
    auto exclusive = co_await state_lock_.lock();
    auto now = clock_->now();
    state_.access_token = answer->access_token;
    if (answer->refresh_token && !is_blank_text(*answer->refresh_token)) state_.refresh_token = *answer->refresh_token;
    state_.expires_at = now + answer->lifetime;
    state_.refreshed_at = now;
  }
  co_return answer->access_token;
}

}  // namespace qx

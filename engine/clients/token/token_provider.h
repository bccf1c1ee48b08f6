// OAuth 2.0 access tokens for the Graph client and IMAP XOAUTH2. A client
// keeps no token of its own: it asks its shared provider before each use and
// asks again with `force_refresh` once the service rejected the token.
//
// Tokens live only in memory; no provider writes them anywhere, and no error
// text carries a token, a secret or a token-request body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/clients/http/http_client.h"
#include "engine/clients/mod/client_context.h"
#include "engine/clients/runtime/async_sync.h"
#include "engine/common/error.h"

namespace qx {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // Safe to call from many tasks at once.
  virtual asio::awaitable<Result<std::string>> get_token(bool force_refresh) = 0;
};

using TokenProviderHandle = std::shared_ptr<TokenProvider>;

// One fixed token, whatever force_refresh says.
class StaticTokenProvider final : public TokenProvider {
 public:
  explicit StaticTokenProvider(std::string access_token) : access_token_(std::move(access_token)) {}
  asio::awaitable<Result<std::string>> get_token(bool force_refresh) override;

 private:
  std::string access_token_;
};

// The Graph resource's ".default" scope, from the settings.
std::string graph_default_scope(const ServiceSettings& settings);
// <identity base>/<tenant>/oauth2/v2.0/token; InvalidArgument unless the
// tenant is made of ASCII letters, digits, "." and "-".
Result<std::string> tenant_token_url(const ServiceSettings& settings, std::string_view tenant);

// Tokens cached until 60 s before they expire: fresh when now + 60 s is
// strictly earlier than the expiry. A lifetime ("expires_in") that is absent,
// negative, fractional or not a number counts as 3600 s; one above a year is
// cut to a year.
inline constexpr std::chrono::seconds kTokenRenewMargin{60};

// The client-credentials grant (RFC 6749, 4.4) at a tenant's endpoint.
class ClientCredentialsTokenProvider final : public TokenProvider {
 public:
  // `scope` absent: the Graph default scope. Fails with Protocol "HTTP client
  // init failed: ..." or InvalidArgument for a bad tenant.
  static Result<std::shared_ptr<ClientCredentialsTokenProvider>> create(const ClientContext& context,
                                                                        std::string tenant, std::string client_id,
                                                                        std::string client_secret,
                                                                        std::optional<std::string> scope = std::nullopt);

  asio::awaitable<Result<std::string>> get_token(bool force_refresh) override;

  const std::string& token_url() const { return token_url_; }
  const std::string& scope() const { return scope_; }

  // Public for make_shared; use create().
  ClientCredentialsTokenProvider(const ClientContext& context, HttpClient http);

 private:
  struct CachedToken {
    std::string access_token;
    MonotonicClock::time_point expires_at;
  };

  std::shared_ptr<MonotonicClock> clock_;
  HttpClient http_;
  std::string tenant_;
  std::string client_id_;
  std::string client_secret_;
  std::string scope_;
  std::string token_url_;
  AsyncRwLock cache_lock_;
  std::optional<CachedToken> cache_;  // guarded by cache_lock_
  AsyncMutex refresh_lock_;
};

// What a refreshing provider starts from. Blank secrets and scopes count as
// absent.
struct RefreshTokenConfig {
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> scope;
  std::string access_token;   // may be empty: the first call refreshes
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;  // of access_token; absent: fresh until forced
};

// The refresh-token grant (RFC 6749, 6). A refresh keeps a new refresh token
// when the endpoint sends a non-blank one. Forced calls within 5 s of the
// last refresh share its token.
class RefreshTokenProvider final : public TokenProvider {
 public:
  static Result<std::shared_ptr<RefreshTokenProvider>> create(const ClientContext& context, RefreshTokenConfig config);

  asio::awaitable<Result<std::string>> get_token(bool force_refresh) override;

  RefreshTokenProvider(const ClientContext& context, HttpClient http, RefreshTokenConfig config);

 private:
  struct State {
    std::string access_token;
    std::string refresh_token;
    std::optional<MonotonicClock::time_point> expires_at;
    std::optional<MonotonicClock::time_point> refreshed_at;
  };

  bool fresh(const State& state) const;

  std::shared_ptr<MonotonicClock> clock_;
  HttpClient http_;
  std::string token_url_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  std::optional<std::string> scope_;
  AsyncRwLock state_lock_;
  State state_;  // guarded by state_lock_
  AsyncMutex refresh_lock_;
};

// The response checks of a token answer, shared by both grants.
Result<std::string> require_access_token(const std::optional<std::string>& access_token);
Result<std::string> require_refresh_access_token(const std::optional<std::string>& access_token);
EngineError map_refresh_json_error(const std::string& description);
std::optional<std::string> clone_optional_text(const std::optional<std::string>& text);

}  // namespace qx

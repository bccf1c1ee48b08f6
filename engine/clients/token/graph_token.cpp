#include "engine/clients/token/graph_token.h"

#include "engine/common/text_util.h"

namespace qx {
namespace {

constexpr std::string_view kAllFieldsRequired =
    "All fields (Tenant ID, Client ID, Client Secret, Email) are required for Office 365.";

std::optional<std::string> access_token_after_prefix(std::string_view field) {
  if (!field.starts_with(kAccessTokenPrefix)) return std::nullopt;
  return std::string(trim_text(field.substr(kAccessTokenPrefix.size())));
}

}  // namespace

std::string graph_token_scope(const ServiceSettings& settings) { return graph_default_scope(settings) + " offline_access"; }

asio::awaitable<std::expected<TokenProviderHandle, std::string>> acquire_graph_token(const ClientContext& context,
                                                                                     GraphCredentials credentials) {
  // 1. An access token: from the password when it carries the prefix (even a
  // blank one, then the secret is not examined), else from the secret.
  std::optional<std::string> token = access_token_after_prefix(credentials.password);
  if (!token) token = access_token_after_prefix(credentials.client_secret);
  if (token && is_blank_text(*token)) token.reset();

  std::string tenant(trim_text(credentials.tenant_id));
  std::string client_id(trim_text(credentials.client_id));
  std::string secret(trim_text(credentials.client_secret));
  std::string refresh(trim_text(credentials.refresh_token));
  std::string refresh_tenant = tenant.empty() ? std::string("common") : tenant;

  if (token) {
    if (refresh.empty() || client_id.empty()) co_return std::make_shared<StaticTokenProvider>(*token);
    auto url = tenant_token_url(context.settings, refresh_tenant);
    if (!url) co_return std::unexpected(url.error().render());
    std::optional<std::string> provider_secret;
    if (!secret.empty() && !trim_text_start(credentials.client_secret).starts_with(kAccessTokenPrefix))
      provider_secret = secret;
    auto provider = RefreshTokenProvider::create(context, {.token_url = *url,
                                                           .client_id = client_id,
                                                           .client_secret = provider_secret,
                                                           .scope = graph_token_scope(context.settings),
                                                           .access_token = *token,
                                                           .refresh_token = refresh});
    if (!provider) co_return std::unexpected(provider.error().render());
    co_return TokenProviderHandle(std::move(*provider));
  }

  if (!refresh.empty() && !client_id.empty()) {
    auto url = tenant_token_url(context.settings, refresh_tenant);
    if (!url) co_return std::unexpected(url.error().render());
    std::optional<std::string> provider_secret;
    if (!secret.empty()) provider_secret = secret;
    auto provider = RefreshTokenProvider::create(context, {.token_url = *url,
                                                           .client_id = client_id,
                                                           .client_secret = provider_secret,
                                                           .scope = graph_token_scope(context.settings),
                                                           .access_token = std::string(),
                                                           .refresh_token = refresh});
    if (!provider) co_return std::unexpected(provider.error().render());
    auto first = co_await (*provider)->get_token(true);
    if (!first) co_return std::unexpected("Microsoft Auth Error: " + first.error().render());
    co_return TokenProviderHandle(std::move(*provider));
  }

  if (!tenant.empty() && !client_id.empty() && !secret.empty()) {
    auto provider = ClientCredentialsTokenProvider::create(context, tenant, client_id, secret);
    if (!provider) co_return std::unexpected(provider.error().render());
    auto first = co_await (*provider)->get_token(false);
    if (!first) co_return std::unexpected("Microsoft Auth Error: " + first.error().render());
    co_return TokenProviderHandle(std::move(*provider));
  }
  co_return std::unexpected(std::string(kAllFieldsRequired));
}

}  // namespace qx

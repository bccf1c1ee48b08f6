// The token provider of the Office 365 commands, picked from the request's
// credential fields.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/clients/token/token_provider.h"

namespace qx {

struct GraphCredentials {
  std::string tenant_id;      // TenantId
  std::string client_id;      // ClientId
  std::string client_secret;  // ClientSecret (or a second place for "oauth:<token>")
  std::string password;       // AuthPassword (first place for "oauth:<token>")
  std::string refresh_token;  // RefreshToken
};

// An "oauth:" access token first (a static provider, or a refreshing one when
// a refresh token and client id come with it; nothing sent), then a refresh
// token with its client id (first token fetched at once), then client
// credentials (first token fetched at once). The error is a plain message:
// "All fields (Tenant ID, Client ID, Client Secret, Email) are required for
// Office 365.", "Microsoft Auth Error: <display text>", or a provider's
// display text when it cannot be built.
asio::awaitable<std::expected<TokenProviderHandle, std::string>> acquire_graph_token(const ClientContext& context,
                                                                                     GraphCredentials credentials);

// "oauth:" exactly, at the very start.
inline constexpr std::string_view kAccessTokenPrefix = "oauth:";

// GRAPH_DEFAULT_SCOPE, a space, "offline_access".
std::string graph_token_scope(const ServiceSettings& settings);

}  // namespace qx

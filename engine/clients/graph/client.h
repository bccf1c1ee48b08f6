// Microsoft Graph v1.0 client: one client family per run shares one HTTP
// client (and its connections), one token provider, one request throttle and
// a semaphore of 3 request permits. Every Graph call goes through
// graph_request: throttle wait, permit, bearer token, the request, up to 7
// retries of 429/503/504 with the shared back-off, one forced token refresh
// after a 401, and fixed error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/clients/http/http_client.h"
#include "engine/clients/mod/client_context.h"
#include "engine/clients/mod/throttle.h"
#include "engine/clients/runtime/async_sync.h"
#include "engine/clients/token/token_provider.h"

namespace qx {

inline constexpr std::uint32_t kGraphRetryLimit = 7;
inline constexpr std::size_t kGraphRequestPermits = 3;
inline constexpr auto kGraphRequestTimeout = std::chrono::seconds(60);

class GraphClient {
 public:
  // `base_url` absent: the settings' Graph endpoint. Trailing "/" removed.
  // Fails with Protocol "HTTP client init failed: ...".
  static Result<GraphClient> create(const ClientContext& context, TokenProviderHandle token_provider,
                                    std::optional<std::string> base_url = std::nullopt);

  // A member of the same family addressed to `mailbox` ("me" when blank).
  GraphClient for_mailbox(std::string_view mailbox) const;

  // <base>/me, or <base>/users/<mailbox percent-encoded>.
  std::string user_path() const;

  const std::string& base_url() const { return base_url_; }
  const std::string& mailbox() const { return mailbox_; }
  const HttpClient& http() const { return *http_; }
  TokenProvider& token_provider() const { return *token_provider_; }
  HttpThrottle& throttle() const { return *throttle_; }
  const std::shared_ptr<AsyncSemaphore>& request_semaphore() const { return semaphore_; }
  const ClientContext& context() const { return *context_; }

 private:
  GraphClient() = default;
  std::shared_ptr<const ClientContext> context_;
  std::shared_ptr<HttpClient> http_;
  TokenProviderHandle token_provider_;
  HttpThrottleHandle throttle_;
  std::shared_ptr<AsyncSemaphore> semaphore_;
  std::string base_url_;
  std::string mailbox_ = "me";
};

// One Graph call to a complete URL; the answer body as text on a 2xx status.
// Errors: the token provider's; Protocol "Graph <METHOD> '<url>' error:
// <cause>" when nothing came back; Protocol "Microsoft Graph <METHOD> '<url>'
// failed (HTTP <status>): <body>".
asio::awaitable<Result<std::string>> graph_request(const GraphClient& client, HttpMethod method, std::string url,
                                                   std::optional<nlohmann::json> body, bool accept_json,
                                                   std::optional<AbortSignal> abort = std::nullopt);

// graph_request with Accept: application/json, the answer parsed as one JSON
// value (InvalidData "Invalid Graph JSON response: <cause>").
asio::awaitable<Result<nlohmann::json>> parse_graph_json(const GraphClient& client, HttpMethod method, std::string url,
                                                        std::optional<nlohmann::json> body,
                                                        std::optional<AbortSignal> abort = std::nullopt);

// A Graph id as one URL path segment (every byte but letters, digits and
// "-._~" percent-encoded), so that "/", "?", "#" or ".." in an id can never
// address another resource.
std::string graph_path_segment(std::string_view id);

}  // namespace qx

/*
 * Sends Microsoft Graph calls and turns their outcome into body text, a JSON value or an error. A
 * client is a set of shared handles plus a mailbox name, so copies made for other mailboxes draw
 * on the same connections, permits and back-off. A call runs through one loop of throttle wait,
 * permit, token and send; a throttled answer or a first 401 goes round again, and other outcomes
 * end it. The JSON variant is a layer over that loop.
 */
#include "engine/clients/graph/client.h"

#include "engine/clients/mod/json_reply.h"
#include "engine/common/text_util.h"

namespace qx {

Result<GraphClient> GraphClient::create(const ClientContext& context, TokenProviderHandle token_provider,
                                        std::optional<std::string> base_url) {
  auto options = http_options_for(context.settings);
  options.total_timeout = kGraphRequestTimeout;
  auto http = HttpClient::create(context.executor, options);
  if (!http) {
    const auto& detail = http.error().detail();
    // Keeps the prefix from appearing twice when the error already carries it.
    if (detail.starts_with("HTTP client init failed: ")) return fail(http.error());
    return fail(EngineError::protocol("HTTP client init failed: " + detail));
  }
  GraphClient client;
  client.context_ = std::make_shared<const ClientContext>(context);
  client.http_ = std::make_shared<HttpClient>(std::move(*http));
  client.token_provider_ = std::move(token_provider);
  client.throttle_ = std::make_shared<HttpThrottle>(context.clock);
  client.semaphore_ = std::make_shared<AsyncSemaphore>(kGraphRequestPermits);
  // Trailing slashes go because paths are appended with their own: ".../v1.0//" would otherwise
  // give ".../v1.0///me".
  client.base_url_ = base_url ? std::move(*base_url) : context.settings.graph_base_url;
  while (!client.base_url_.empty() && client.base_url_.back() == '/') client.base_url_.pop_back();
  client.mailbox_ = "me";
  return client;
}

GraphClient GraphClient::for_mailbox(std::string_view mailbox) const {
  GraphClient copy = *this;
  // Only the test for blank ignores spaces; a name with a leading space is kept as given and later
  // encoded as %20.
  copy.mailbox_ = is_blank_text(mailbox) ? std::string("me") : std::string(mailbox);
  return copy;
}

std::string GraphClient::user_path() const {
  // The comparison is exact, so "Me" is addressed as a user of that name.
  if (mailbox_ == "me") return base_url_ + "/me";
  return base_url_ + "/users/" + percent_encode_unreserved(mailbox_);
}

std::string graph_path_segment(std::string_view id) { return percent_encode_unreserved(id); }

asio::awaitable<Result<std::string>> graph_request(const GraphClient& client, HttpMethod method, std::string url,
                                                   std::optional<nlohmann::json> body, bool accept_json,
                                                   std::optional<AbortSignal> abort) {
  const std::string method_name(http_method_name(method));
  std::uint32_t retries = 0;
  bool refreshed = false;
  bool force_refresh = false;
  std::string body_text;
  // Serialized once for use by all attempts; invalid UTF-8 is replaced, since the default handler
  // would throw.
  if (body) body_text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  while (true) {
    if (!co_await wait_for_throttle(client.throttle(), abort))
      co_return fail(EngineError::invalid_operation("Graph request cancelled"));
    // Taken after the throttle wait, so that a call sitting out a back-off holds no permit.
    auto permit = co_await AsyncSemaphore::acquire(client.request_semaphore());
    if (!permit) co_return fail(EngineError::protocol("Graph request semaphore closed"));
    auto token = co_await client.token_provider().get_token(force_refresh);
    if (!token) co_return fail(token.error());
    // Reset so that a throttled retry after the refresh does not force another one.
    force_refresh = false;

    HttpRequest request{.method = method, .url = url, .abort = abort};
    add_bearer(request, *token);
    if (accept_json) add_header(request, "Accept", "application/json");
    if (body) {
      request.body = body_text;
      add_header(request, "Content-Type", "application/json");
    }
    // Throttled and rejected answers are dropped unread when they will be
    // retried.
    request.want_body = [retries, refreshed](int status, const HttpHeaders&) {
      // These tests mirror the ones after the send. The eighth 503 comes with retries at 7, so its
      // body is read for the error text.
      if (is_retryable_status(status) && retries < kGraphRetryLimit) return false;
      if (status == 401 && !refreshed) return false;
      return true;
    };
    auto answer = co_await client.http().send(std::move(request));
    if (!answer) {
      if (abort && abort->aborted()) co_return fail(answer.error());
      co_return fail(EngineError::protocol("Graph " + method_name + " '" + url + "' error: " + answer.error().detail()));
    }
    if (is_retryable_status(answer->status) && retries < kGraphRetryLimit) {
      ++retries;
      auto delay = retry_after_delay(answer->headers, retries);
      // Freed before the back-off, or sleeping calls would keep the permits from the others.
      permit->release();
      if (!co_await throttle_after_response(client.throttle(), delay, abort))
        co_return fail(EngineError::invalid_operation("Graph request cancelled"));
      continue;
    }
    if (answer->status == 401 && !refreshed) {
      // A second 401 finds this set and falls through to the error below.
      refreshed = true;
      force_refresh = true;
      continue;
    }
    std::string text = answer->body_error ? std::string() : answer->text();
    permit->release();
    if (answer->ok()) co_return text;
    co_return fail(EngineError::protocol("Microsoft Graph " + method_name + " '" + url + "' failed (HTTP " +
                                         http_status_text(answer->status) + "): " + one_line_text(text)));
  }
}

asio::awaitable<Result<nlohmann::json>> parse_graph_json(const GraphClient& client, HttpMethod method, std::string url,
                                                        std::optional<nlohmann::json> body,
                                                        std::optional<AbortSignal> abort) {
  // An empty body, as with a 204, is no JSON value and ends as InvalidData.
  auto text = co_await graph_request(client, method, std::move(url), std::move(body), true, std::move(abort));
  if (!text) co_return fail(text.error());
  auto parsed = parse_json_reply(*text);
  if (!parsed) co_return fail(EngineError::invalid_data("Invalid Graph JSON response: " + parsed.error()));
  co_return std::move(*parsed);
}

}  // namespace qx

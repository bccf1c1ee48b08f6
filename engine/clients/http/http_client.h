// The one HTTP client of the application, on libcurl. Every service call
// (Graph, EWS, OAuth token endpoints, the updater, the sign-in commands) goes
// through it.
//
// One `HttpClient` owns one libcurl multi handle driven on one strand of the
// executor it was made with; its kept-alive connections are shared by every
// request sent through it, from any thread. Requests are awaited:
//
//   auto client = TRY(HttpClient::create(executor, {.total_timeout = 60s}));
//   HttpRequest request{.method = HttpMethod::Get, .url = url};
//   add_bearer(request, token);
//   auto answer = co_await client.send(std::move(request));
//
// Build the request as a named variable, as above: g++ 12 may destroy an
// aggregate temporary written inside a co_await expression twice.
//
// Redirects are not followed unless a request asks for https-only following.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy).
// Server certificates are checked against Debian's CA store plus the
// client's extra CA file, with the host name; nothing here ever logs a
// header value or a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/clients/runtime/abort_signal.h"
#include "engine/clients/runtime/asio.h"
#include "engine/common/error.h"

namespace qx {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete, Head };

// "GET", "POST", ...
std::string_view http_method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  // A value that must never be shown (tokens, passwords). Authorization,
  // Proxy-Authorization and Cookie count as sensitive whatever this says.
  bool sensitive = false;
};

// Answer headers in arrival order; names compared without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // The first value of the header, trimmed of spaces and tabs.
  std::optional<std::string_view> find(std::string_view name) const;
  std::vector<std::string_view> find_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class RedirectPolicy : std::uint8_t {
  Never,          // a 3xx answer is returned as it is
  FollowHttpsOnly,  // follow up to 10 redirects, each to an https URL only
};

// Bytes of a streamed answer body, in order, as they arrive. An error stops
// the transfer and becomes the request's error.
using HttpBodySink = std::function<Result<void>(std::span<const std::byte>)>;

struct HttpProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;  // from Content-Length, when known
};

inline constexpr std::size_t kDefaultMaxBody = std::size_t{64} << 20;  // 64 MiB

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  // Sent as it is; empty sends no body (a POST then has Content-Length 0).
  std::string body;

  // Time-outs of this request; absent takes the client's.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;

  // Cap of a body read into memory; a longer body ends the transfer with
  // a body error ("answer body is larger than N bytes").
  std::size_t max_body = kDefaultMaxBody;

  RedirectPolicy redirects = RedirectPolicy::Never;

  // Raising it ends the request at once with InvalidOperation "HTTP request
  // cancelled".
  std::optional<AbortSignal> abort;

  // Asked once the status and headers have arrived; false drops the body
  // unread (the answer then has an empty body and no body error). Used to
  // discard throttled answers without waiting for their bodies.
  std::function<bool(int status, const HttpHeaders& headers)> want_body;

  // When set, the body goes to the sink instead of into memory (no cap), and
  // `progress` hears of every piece.
  HttpBodySink sink;
  std::function<void(const HttpProgress&)> progress;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // raw bytes; empty when streamed to a sink
  std::uint64_t body_size = 0;  // bytes received (also when streamed)
  // Set when the status arrived but the body could not be read whole (time-
  // out, lost connection, the cap, a sink error). `body` then holds what came.
  std::optional<EngineError> body_error;
  std::string effective_url;  // the last URL, after redirects

  bool ok() const { return status >= 200 && status <= 299; }
  // The body decoded in the charset that Content-Type names (UTF-8 when it
  // names none or an unknown one); malformed sequences become U+FFFD.
  std::string text() const;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // PEM file of extra trust anchors, trusted beside the system's CA store
  // (see ServiceSettings::extra_ca_file). Empty: the system store alone.
  std::filesystem::path extra_ca_file;
  // Sent as User-Agent unless a request sets its own.
  std::string user_agent = "qx-vantrel/0.1";
};

class HttpClient {
 public:
  // Fails (Protocol "HTTP client init failed: ...") when libcurl cannot be set
  // up or the extra CA file cannot be read.
  static Result<HttpClient> create(asio::any_io_executor executor, HttpClientOptions options = {});

  // Copies are handles to one client and its connections.
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  ~HttpClient();

  // Sends the request and waits for the whole answer. Fails (Protocol, with
  // libcurl's description) when no status arrived: bad URL, connection, TLS,
  // a refused redirect, a time-out before the status. After the status, any
  // failure is the answer's `body_error`. Resumes on the awaiting
  // coroutine's executor.
  asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Helpers that fill a request.
void add_header(HttpRequest& request, std::string name, std::string value, bool sensitive = false);
// "Authorization: Bearer <token>", sensitive.
void add_bearer(HttpRequest& request, std::string_view token);
// "Authorization: Basic base64(user:password)" (RFC 7617), sensitive.
void add_basic_auth(HttpRequest& request, std::string_view user, std::string_view password);
// The fields as application/x-www-form-urlencoded (the URL Standard's
// serializer), with that Content-Type.
void set_form_body(HttpRequest& request, const std::vector<std::pair<std::string, std::string>>& fields);
// Compact JSON (object members in ascending byte order of their names) with
// Content-Type application/json.
void set_json_body(HttpRequest& request, const nlohmann::json& body);

// The URL Standard's application/x-www-form-urlencoded serializer.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes every byte except ASCII letters, digits and "-._~"
// (upper-case hex), e.g. one path segment or a mailbox address.
std::string percent_encode_unreserved(std::string_view text);

// The standard reason phrase of a status ("Not Found"), or
// "<unknown status code>".
std::string_view http_reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>".
std::string http_status_text(int status);

// The request's headers for a diagnostic line, sensitive values shown as
// "<redacted>".
std::string describe_headers(const HttpRequest& request);
bool is_sensitive_header(const HttpHeader& header);

}  // namespace qx

/*
 * Carries the updater's HTTP calls over the general HTTP client. Each call builds a request,
 * awaits the client and turns the outcome into the updater's own answer type or an error text. The
 * factory at the end sets up the client with the timeouts and certificate file and hands it out
 * behind the UpdateHttp interface.
 */
#include "src/updater/curl_update_http.h"

#include <charconv>

#include "src/updater/updater.h"

namespace qx::updater {

namespace {

// The announced length of an uncompressed body.
std::optional<std::uint64_t> content_length(const HttpHeaders& headers) {
  // With a content coding such as gzip, Content-Length counts the encoded bytes, so it says
  // nothing about the size of the decoded body.
  if (auto encoding = headers.find("Content-Encoding"); encoding && *encoding != "identity") return std::nullopt;
  auto value = headers.find("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be a number that fits 64 bits: "1024" is accepted, while "12abc", "-5" or
  // an overflowing value counts as unknown, not as zero.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// Prefers the error's detail and falls back to the rendered form when there is none.
std::string cause(const EngineError& error) { return error.detail().empty() ? error.render() : error.detail(); }

// Moves the body out of the response, so the response must not be used for it afterwards. A body
// error is stored beside the status and length instead of replacing the answer, so callers must
// check body_error as well.
UpdateHttpAnswer convert(HttpResponse& response) {
  UpdateHttpAnswer answer;
  answer.status = response.status;
  answer.content_length = content_length(response.headers);
  answer.body = std::move(response.body);
  if (response.body_error) answer.body_error = cause(*response.body_error);
  return answer;
}

// The coroutines use client_ when they run, so the object must outlive each call being awaited.
// Arguments are taken by value, so they stay valid across the suspension.
class CurlUpdateHttp : public UpdateHttp {
 public:
  explicit CurlUpdateHttp(HttpClient client) : client_(std::move(client)) {}

  asio::awaitable<Outcome<UpdateHttpAnswer>> get(std::string url, std::chrono::milliseconds timeout,
                                                 std::size_t max_body) override {
    HttpRequest request{.method = HttpMethod::Get, .url = std::move(url)};
    request.total_timeout = timeout;
    request.max_body = max_body;
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(cause(response.error()));
    co_return convert(*response);
  }

  asio::awaitable<Outcome<UpdateHttpAnswer>> head(std::string url, std::chrono::milliseconds timeout) override {
    HttpRequest request{.method = HttpMethod::Head, .url = std::move(url)};
    request.total_timeout = timeout;
    request.redirects = RedirectPolicy::FollowHttpsOnly;
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(cause(response.error()));
    co_return convert(*response);
  }

  asio::awaitable<Outcome<UpdateHttpAnswer>> get_streamed(std::string url,
                                                          std::function<bool(const UpdateHttpAnswer&)> on_status,
                                                          UpdateBodySink sink) override {
    HttpRequest request{.method = HttpMethod::Get, .url = std::move(url)};
    request.redirects = RedirectPolicy::FollowHttpsOnly;
    // Lets the caller decide from status and length whether the body is wanted; the answer passed
    // here has no body yet.
    request.want_body = [on_status](int status, const HttpHeaders& headers) {
      UpdateHttpAnswer seen;
      seen.status = status;
      seen.content_length = content_length(headers);
      return on_status(seen);
    };
    // The sink reports failure as text, while the client expects an EngineError, so the text is
    // wrapped as a protocol error.
    request.sink = [sink](std::span<const std::byte> bytes) -> Result<void> {
      auto written = sink(bytes);
      if (!written) return fail(EngineError::protocol(written.error()));
      return {};
    };
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(cause(response.error()));
    co_return convert(*response);
  }

 private:
  HttpClient client_;
};

}  // namespace

Outcome<std::shared_ptr<UpdateHttp>> make_update_http(asio::any_io_executor executor, const UpdateSettings& settings,
                                                      const UpdateTimeouts& timeouts,
                                                      const std::filesystem::path& fallback_ca_file) {
  HttpClientOptions options;
  options.connect_timeout = timeouts.connect;
  options.total_timeout = timeouts.overall;
  // A certificate file from the settings wins; the fallback is used only when that path is empty.
  options.extra_ca_file = settings.ca_file.empty() ? fallback_ca_file : settings.ca_file;
  options.user_agent = std::string(kUpdaterUserAgent);
  auto client = HttpClient::create(std::move(executor), options);
  if (!client) return std::unexpected(cause(client.error()));
  return std::shared_ptr<UpdateHttp>(std::make_shared<CurlUpdateHttp>(std::move(*client)));
}

}  // namespace qx::updater

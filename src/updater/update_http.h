// What the update commands need of HTTP, as the application's one HTTP
// client provides it: a small GET read into memory, a HEAD, and a GET whose
// body is streamed piece by piece. Errors are the client's description.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/engine_dispatch/asio.h"
#include "src/updater/update_version.h"

namespace qx::updater {

struct UpdateHttpAnswer {
  int status = 0;
  std::optional<std::uint64_t> content_length;  // of an uncompressed body, when announced
  std::string body;                               // small requests only
  // Set when the status arrived but the body did not come whole.
  std::optional<std::string> body_error;
};

// Receives the body of a streamed GET; an error ends the transfer and
// becomes the answer's body error.
using UpdateBodySink = std::function<Outcome<void>(std::span<const std::byte>)>;

struct UpdateTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds overall{std::chrono::seconds(600)};
  std::chrono::milliseconds manifest{std::chrono::seconds(20)};
  std::chrono::milliseconds head{std::chrono::seconds(15)};
};

class UpdateHttp {
 public:
  virtual ~UpdateHttp() = default;
  // Fails (the cause) when no status arrived. A body past `max_body` ends
  // the read with a body error.
  virtual asio::awaitable<Outcome<UpdateHttpAnswer>> get(std::string url, std::chrono::milliseconds timeout,
                                                         std::size_t max_body) = 0;
  virtual asio::awaitable<Outcome<UpdateHttpAnswer>> head(std::string url, std::chrono::milliseconds timeout) = 0;
  // `on_status` hears the status and length before any byte of the body;
  // false drops the body unread. Redirects are followed to https only.
  virtual asio::awaitable<Outcome<UpdateHttpAnswer>> get_streamed(
      std::string url, std::function<bool(const UpdateHttpAnswer&)> on_status, UpdateBodySink sink) = 0;
};

}  // namespace qx::updater

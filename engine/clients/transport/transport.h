// The byte pipe of one IMAP connection: TCP, optionally turned into TLS (at
// once or after STARTTLS), read line by line and written command by command.
// Every network step is bounded by a time-out; when it fires the socket is
// closed (the connection is then useless and its owner logs out and
// reconnects).
//
// The callers tell a lost connection from other failures by these texts:
// "Socket read timed out", "Socket write timed out", "Server closed the
// connection unexpectedly.", "Transport is not initialized.", "Connection to
// <host:port> timed out".
//
// A transport may carry an AbortSignal: once it is raised, the step in
// flight (resolve, connect, handshake, read, write, shutdown) ends at once
// and every later one fails before touching the network, with
// InvalidOperation "IMAP operation cancelled"; the socket is closed.
//
// TLS: TLS 1.2 or 1.3, the server's chain checked against Debian's CA store
// plus the custom DER certificates, the host name (or IP address) matched,
// SNI sent for DNS names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clients/runtime/abort_signal.h"
#include "engine/clients/runtime/asio.h"
#include "engine/common/error.h"

namespace qx {

inline constexpr std::size_t kTransportBufferSize = 8192;
// The longest line the reader accepts; a longer one is a Protocol error and
// closes the connection (a hostile server cannot make us buffer without end).
inline constexpr std::size_t kMaxTransportLine = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kDefaultTransportTimeout{30};

// What every step fails with once the transport's AbortSignal is raised.
EngineError transport_cancelled();

// What the TLS upgrade needs of the session's settings.
struct TlsTarget {
  std::string host;  // as given: the certificate must match it
  std::chrono::nanoseconds timeout = kDefaultTransportTimeout;
  std::vector<std::vector<std::uint8_t>> custom_ca_der;  // extra trust anchors (DER)
};

class Transport {
 public:
  enum class State : std::uint8_t { NotConnected, Plain, Tls };

  Transport();
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  State state() const;
  bool connected() const { return state() != State::NotConnected; }
  std::chrono::nanoseconds io_timeout() const { return io_timeout_; }
  void set_io_timeout(std::chrono::nanoseconds timeout) { io_timeout_ = timeout; }
  // Bytes received past the last line returned (tests).
  std::size_t buffered() const;
  // The signal that ends this connection's steps (none: only time-outs do).
  const std::optional<AbortSignal>& abort_signal() const { return abort_; }
  void set_abort_signal(std::optional<AbortSignal> abort) { abort_ = std::move(abort); }

  struct Connection;
  // Moves the connection into a new transport (for transport_shutdown); this
  // one is not connected afterwards.
  Transport take_connection();

 private:
  friend asio::awaitable<Result<Transport>> transport_connect(std::string host, std::uint16_t port,
                                                              std::chrono::nanoseconds timeout,
                                                              std::optional<AbortSignal> abort);
  friend asio::awaitable<Result<void>> transport_upgrade_tls(Transport& transport, TlsTarget target);
  friend asio::awaitable<Result<std::string>> transport_read(Transport& transport, std::chrono::nanoseconds timeout);
  friend asio::awaitable<Result<void>> transport_write_all(Transport& transport, std::span<const std::byte> bytes);
  friend asio::awaitable<void> transport_shutdown(Transport connection);

  std::unique_ptr<Connection> connection_;
  std::chrono::nanoseconds io_timeout_ = kDefaultTransportTimeout;
  std::optional<AbortSignal> abort_;
};

// Resolves "host:port" and opens a TCP connection within `timeout`. Runs on
// the awaiting coroutine's executor. The transport keeps `abort`.
asio::awaitable<Result<Transport>> transport_connect(std::string host, std::uint16_t port,
                                                     std::chrono::nanoseconds timeout,
                                                     std::optional<AbortSignal> abort = std::nullopt);

// Turns a plain connection into TLS in place; a TLS one only gets a fresh
// buffer. Buffered bytes are dropped. On failure the transport is left not
// connected (the TCP connection closed).
asio::awaitable<Result<void>> transport_upgrade_tls(Transport& transport, TlsTarget target);

// One line up to LF, every trailing CR and LF removed, decoded as UTF-8
// (invalid sequences become U+FFFD).
asio::awaitable<Result<std::string>> transport_read(Transport& transport);
// The same within `timeout` instead of the I/O time-out (a caller's deadline
// for a whole answer that comes sooner).
asio::awaitable<Result<std::string>> transport_read(Transport& transport, std::chrono::nanoseconds timeout);

// The command followed by CR LF.
asio::awaitable<Result<void>> transport_write(Transport& transport, std::string_view command);
asio::awaitable<Result<void>> transport_write_all(Transport& transport, std::span<const std::byte> bytes);

// TLS: close_notify (waited for at most 2 s, not at all once aborted), then
// the sending side shut down and the socket closed. Never fails.
asio::awaitable<void> transport_shutdown(Transport connection);

}  // namespace qx

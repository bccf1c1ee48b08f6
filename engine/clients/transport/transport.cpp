#include "engine/clients/transport/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "engine/clients/http/trust_store.h"
#include "engine/common/text_util.h"

namespace qx {
namespace {

using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

EngineError io_error(const boost::system::error_code& error) {
  IoErrorKind kind = IoErrorKind::Other;
  if (error == asio::error::connection_refused || error == asio::error::connection_reset ||
      error == asio::error::broken_pipe)
    kind = IoErrorKind::Other;
  else if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again)
    kind = IoErrorKind::NotFound;
  else if (error == asio::error::timed_out)
    kind = IoErrorKind::TimedOut;
  return EngineError::io(kind, error.message());
}

EngineError closed_unexpectedly() {
  return EngineError::io(IoErrorKind::UnexpectedEof, "Server closed the connection unexpectedly.");
}

bool is_end_of_stream(const boost::system::error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// A DNS name as TLS accepts it: dot-separated labels of letters, digits, "-"
// and "_", none empty, at most 253 characters.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

// The one timer of a connection, which ends the connection's step in flight
// (resolve, connect, handshake, read, write, shutdown) when the step's time
// is up or its abort signal is raised, by calling the step's cancel()
// (safe beside an operation in flight) under a lock that the step's end
// also takes: once a step has ended the watchdog touches nothing of it. The
// step closes the socket itself.
//
// The steps run on their caller's coroutine, and they only mark their start
// and end: no timer is set or cancelled per step (each of those handed work
// to, and woke, another thread). The timer lives on the connection's strand
// and wakes at the running step's deadline, re-arming itself for a later
// step's; it is re-armed early only when a step's deadline comes sooner.
// When it trips, the cancel is repeated every 20 ms until the step ends, in
// case it came just before the operation was started.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRepeat{20};

  explicit Watchdog(const asio::strand<asio::any_io_executor>& s) : strand(s), timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only

  std::mutex mutex;
  bool active = false;   // a step runs; guarded by mutex
  bool fired = false;    // its time ran out; guarded by mutex
  bool aborted = false;  // its abort signal was raised; guarded by mutex
  bool closed = false;   // guarded by mutex
  bool armed = false;    // a wait is pending or about to be; guarded by mutex
  SteadyClock::time_point expiry;   // of the running step; guarded by mutex
  SteadyClock::time_point wake_at;  // of the pending wait; guarded by mutex
  std::function<void()> cancel;     // the running step's; guarded by mutex

  void begin(std::chrono::nanoseconds timeout, std::function<void()> cancel_step) {
    const auto at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout);
    bool rearm = false;
    {
      std::lock_guard lock(mutex);
      active = true;
      fired = aborted = false;
      cancel = std::move(cancel_step);
      expiry = at;
      if (!armed || at < wake_at) {
        armed = true;
        wake_at = at;
        rearm = true;
      }
    }
    if (rearm) asio::post(strand, [self = shared_from_this()] { self->arm(); });
  }

  // Whether the step ran out of time, and whether it was aborted.
  std::pair<bool, bool> end() {
    std::lock_guard lock(mutex);
    active = false;
    cancel = nullptr;
    return {fired, aborted};
  }

  std::pair<bool, bool> state() {
    std::lock_guard lock(mutex);
    return {fired, aborted};
  }

  // From the thread that raised the signal.
  void trip_abort() {
    {
      std::lock_guard lock(mutex);
      if (!active || closed) return;
      aborted = true;
      cancel();
      armed = true;
      wake_at = SteadyClock::now() + kRepeat;
    }
    asio::post(strand, [self = shared_from_this()] { self->arm(); });
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      active = false;
      cancel = nullptr;
    }
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }

  // On the strand. Setting the expiry drops a pending wait (its handler sees
  // operation_aborted).
  void arm() {
    SteadyClock::time_point at;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      at = wake_at;
    }
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (!error) self->on_timer();
    });
  }

  void on_timer() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      const auto now = SteadyClock::now();
      if (active && (aborted || now >= expiry)) {
        if (!aborted) fired = true;
        cancel();
        wake_at = now + kRepeat;
      } else if (active) {
        wake_at = expiry;
      } else {
        armed = false;  // idle: the next step arms it
        return;
      }
    }
    arm();
  }
};

// One guarded step: from construction to finish() (or destruction).
struct Deadline {
  Deadline(const std::shared_ptr<Watchdog>& watchdog, std::chrono::nanoseconds timeout, std::function<void()> cancel,
           const std::optional<AbortSignal>& abort)
      : watchdog(watchdog) {
    watchdog->begin(timeout, std::move(cancel));
    if (abort) {
      registration = abort->on_abort([weak = std::weak_ptr<Watchdog>(watchdog)] {
        if (auto alive = weak.lock()) alive->trip_abort();
      });
    }
  }
  Deadline(const std::shared_ptr<Watchdog>& watchdog, std::chrono::nanoseconds timeout, tcp::socket& socket,
           const std::optional<AbortSignal>& abort)
      : Deadline(
            watchdog, timeout,
            [&socket] {
              boost::system::error_code ignored;
              socket.cancel(ignored);
            },
            abort) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { finish(); }

  void finish() {
    if (done) return;
    done = true;
    registration.reset();
    std::tie(fired_, aborted_) = watchdog->end();
  }
  bool fired() const { return done ? fired_ : watchdog->state().first; }
  bool aborted() const { return done ? aborted_ : watchdog->state().second; }

  std::shared_ptr<Watchdog> watchdog;
  AbortSignal::Registration registration;
  bool done = false;
  bool fired_ = false;
  bool aborted_ = false;
};

bool raised(const std::optional<AbortSignal>& abort) { return abort && abort->aborted(); }

}  // namespace

struct Transport::Connection {
  explicit Connection(asio::strand<asio::any_io_executor> s)
      : strand(std::move(s)), watchdog(std::make_shared<Watchdog>(strand)), buffer(kTransportBufferSize) {}
  ~Connection() { watchdog->close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  tcp::socket& socket() { return tls ? tls->next_layer() : *tcp_socket; }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Watchdog> watchdog;  // before the sockets: it outlives their steps
  std::unique_ptr<tcp::socket> tcp_socket;       // plain
  std::unique_ptr<asio::ssl::context> context;  // TLS
  std::unique_ptr<TlsStream> tls;               // TLS
  std::vector<char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  // The peer ended the stream; later reads report it without waiting (the
  // reactor signals the end only once).
  bool ended = false;

  void renew_buffer() {
    buffer.assign(kTransportBufferSize, 0);
    begin = end = 0;
  }
};

Transport::Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

Transport::State Transport::state() const {
  if (!connection_) return State::NotConnected;
  return connection_->tls ? State::Tls : State::Plain;
}

std::size_t Transport::buffered() const { return connection_ ? connection_->end - connection_->begin : 0; }

Transport Transport::take_connection() {
  Transport taken;
  taken.connection_ = std::move(connection_);
  taken.io_timeout_ = io_timeout_;
  taken.abort_ = abort_;
  return taken;
}

EngineError transport_cancelled() { return EngineError::invalid_operation("IMAP operation cancelled"); }

asio::awaitable<Result<Transport>> transport_connect(std::string host, std::uint16_t port,
                                                     std::chrono::nanoseconds timeout,
                                                     std::optional<AbortSignal> abort) {
  if (raised(abort)) co_return fail(transport_cancelled());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto step = [](asio::strand<asio::any_io_executor> strand, std::string host, std::uint16_t port,
                 std::chrono::nanoseconds timeout,
                 std::optional<AbortSignal> abort) -> asio::awaitable<Result<Transport>> {
    std::string address = host + ":" + std::to_string(port);
    auto connection = std::make_unique<Transport::Connection>(strand);
    connection->tcp_socket = std::make_unique<tcp::socket>(strand);
    auto started = std::chrono::steady_clock::now();
    tcp::resolver resolver(strand);
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
    {
      Deadline resolve_deadline(connection->watchdog, timeout, [&resolver] { resolver.cancel(); }, abort);
      endpoints =
          co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
      bool fired = resolve_deadline.fired();
      bool aborted = resolve_deadline.aborted();
      resolve_deadline.finish();
      if (aborted) co_return fail(transport_cancelled());
      if (fired) co_return fail(EngineError::protocol("Connection to " + address + " timed out"));
    }
    if (error) co_return fail(io_error(error));
    auto left = timeout - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    Deadline deadline(connection->watchdog, std::max(left, std::chrono::nanoseconds(1)), *connection->tcp_socket, abort);
    co_await asio::async_connect(*connection->tcp_socket, endpoints, asio::redirect_error(asio::use_awaitable, error));
    bool fired = deadline.fired();
    bool aborted = deadline.aborted();
    deadline.finish();
    if (aborted) co_return fail(transport_cancelled());
    if (fired) co_return fail(EngineError::protocol("Connection to " + address + " timed out"));
    if (error) co_return fail(io_error(error));
    boost::system::error_code ignored;
    connection->tcp_socket->set_option(tcp::no_delay(true), ignored);
    Transport transport;
    transport.connection_ = std::move(connection);
    transport.io_timeout_ = timeout;
    transport.abort_ = std::move(abort);
    co_return transport;
  };
  co_return co_await step(strand, std::move(host), port, timeout, std::move(abort));
}

asio::awaitable<Result<void>> transport_upgrade_tls(Transport& transport, TlsTarget target) {
  auto connection = std::move(transport.connection_);
  if (!connection) co_return fail(EngineError::invalid_operation("Cannot upgrade to TLS: Not connected."));
  // Dropping the connection closes it.
  if (raised(transport.abort_)) co_return fail(transport_cancelled());
  // Whatever arrived before the handshake is dropped: it was not protected.
  connection->renew_buffer();
  if (connection->tls) {
    transport.connection_ = std::move(connection);
    co_return Result<void>{};
  }
  auto step = [](std::unique_ptr<Transport::Connection>& connection, TlsTarget target,
                 const std::optional<AbortSignal>& abort) -> asio::awaitable<Result<void>> {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
      co_return fail(EngineError::crypto("TLS protocol init failed: " + openssl_error_text()));
    // The anchors are parsed once per process and shared.
    auto store = trust_store_with_der(target.custom_ca_der);
    if (!store) {
      if (store.error().detail().starts_with("Invalid custom CA certificate: ")) co_return fail(store.error());
      co_return fail(EngineError::crypto("TLS protocol init failed: " + store.error().detail()));
    }
    SSL_CTX_set1_cert_store(ctx, store->get());
    context->set_verify_mode(asio::ssl::verify_peer);

    boost::system::error_code address_error;
    (void)asio::ip::make_address(target.host, address_error);
    bool is_ip = !address_error;
    if (!is_ip && !is_dns_name(target.host))
      co_return fail(EngineError::invalid_data("Invalid TLS server name: invalid dns name"));

    auto stream = std::make_unique<TlsStream>(std::move(*connection->tcp_socket), *context);
    connection->tcp_socket.reset();
    SSL* ssl = stream->native_handle();
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    connection->tls = std::move(stream);
    connection->context = std::move(context);
    Deadline deadline(connection->watchdog, target.timeout, connection->socket(), abort);
    boost::system::error_code error;
    co_await connection->tls->async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, error));
    bool fired = deadline.fired();
    bool aborted = deadline.aborted();
    deadline.finish();
    if (aborted) co_return fail(transport_cancelled());
    if (fired) co_return fail(EngineError::protocol("TLS handshake timed out"));
    if (error) {
      std::string cause = error.message();
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) cause += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      co_return fail(EngineError::protocol("TLS handshake failed: " + cause + missing_ca_bundle_suffix()));
    }
    co_return Result<void>{};
  };
  auto upgraded = co_await step(connection, std::move(target), transport.abort_);
  if (!upgraded) {
    // Closes the TCP connection; the transport stays not connected.
    connection.reset();
    co_return upgraded;
  }
  connection->renew_buffer();
  transport.connection_ = std::move(connection);
  co_return Result<void>{};
}

asio::awaitable<Result<std::string>> transport_read(Transport& transport) {
  co_return co_await transport_read(transport, transport.io_timeout());
}

asio::awaitable<Result<std::string>> transport_read(Transport& transport, std::chrono::nanoseconds timeout) {
  if (!transport.connection_) co_return fail(EngineError::invalid_operation("Transport is not initialized."));
  auto step = [](Transport::Connection& c, std::chrono::nanoseconds timeout,
                 const std::optional<AbortSignal>& abort) -> asio::awaitable<Result<std::string>> {
    std::string line;
    auto finish = [&line]() {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      return utf8_sanitize(line);
    };
    std::optional<Deadline> deadline;
    // An aborted connection hands out nothing more, not even buffered lines.
    if (raised(abort)) {
      boost::system::error_code ignored;
      c.socket().close(ignored);
      co_return fail(transport_cancelled());
    }
    while (true) {
      if (c.begin < c.end) {
        const char* start = c.buffer.data() + c.begin;
        const void* lf = std::memchr(start, '\n', c.end - c.begin);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : c.end - c.begin;
        if (line.size() + take > kMaxTransportLine) {
          boost::system::error_code ignored;
          c.socket().close(ignored);
          co_return fail(EngineError::protocol("Server sent a line longer than " + std::to_string(kMaxTransportLine) +
                                               " bytes"));
        }
        line.append(start, take);
        c.begin += take;
        if (lf) co_return finish();
      }
      c.begin = c.end = 0;
      if (c.ended) {
        if (line.empty()) co_return fail(closed_unexpectedly());
        co_return finish();
      }
      if (raised(abort)) {
        boost::system::error_code ignored;
        c.socket().close(ignored);
        co_return fail(transport_cancelled());
      }
      if (!deadline) deadline.emplace(c.watchdog, timeout, c.socket(), abort);
      boost::system::error_code error;
      std::size_t got = 0;
      auto buffer = asio::buffer(c.buffer.data(), c.buffer.size());
      if (c.tls)
        got = co_await c.tls->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
      else
        got = co_await c.tcp_socket->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
      if (deadline->aborted() || deadline->fired()) {
        bool aborted = deadline->aborted();
        deadline->finish();
        boost::system::error_code ignored;
        c.socket().close(ignored);
        if (aborted) co_return fail(transport_cancelled());
        co_return fail(EngineError::protocol("Socket read timed out"));
      }
      c.end = got;
      if (error && got == 0) {
        if (is_end_of_stream(error)) {
          c.ended = true;
          if (line.empty()) co_return fail(closed_unexpectedly());
          co_return finish();
        }
        co_return fail(io_error(error));
      }
    }
  };
  auto& connection = *transport.connection_;
  co_return co_await step(connection, timeout, transport.abort_);
}

asio::awaitable<Result<void>> transport_write_all(Transport& transport, std::span<const std::byte> bytes) {
  if (!transport.connection_) co_return fail(EngineError::invalid_operation("Transport is not initialized."));
  auto step = [](Transport::Connection& c, std::span<const std::byte> bytes, std::chrono::nanoseconds timeout,
                 const std::optional<AbortSignal>& abort) -> asio::awaitable<Result<void>> {
    if (raised(abort)) {
      boost::system::error_code ignored;
      c.socket().close(ignored);
      co_return fail(transport_cancelled());
    }
    Deadline deadline(c.watchdog, timeout, c.socket(), abort);
    boost::system::error_code error;
    auto buffer = asio::buffer(bytes.data(), bytes.size());
    std::size_t written = 0;
    if (c.tls)
      written = co_await asio::async_write(*c.tls, buffer, asio::redirect_error(asio::use_awaitable, error));
    else
      written = co_await asio::async_write(*c.tcp_socket, buffer, asio::redirect_error(asio::use_awaitable, error));
    bool fired = deadline.fired();
    bool aborted = deadline.aborted();
    deadline.finish();
    if (aborted || fired) {
      boost::system::error_code ignored;
      c.socket().close(ignored);
      if (aborted) co_return fail(transport_cancelled());
      co_return fail(EngineError::protocol("Socket write timed out"));
    }
    if (error) co_return fail(io_error(error));
    if (written != bytes.size()) co_return fail(EngineError::io(IoErrorKind::Other, "failed to write whole buffer"));
    co_return Result<void>{};
  };
  auto& connection = *transport.connection_;
  co_return co_await step(connection, bytes, transport.io_timeout_, transport.abort_);
}

asio::awaitable<Result<void>> transport_write(Transport& transport, std::string_view command) {
  if (!transport.connected()) co_return fail(EngineError::invalid_operation("Transport is not initialized."));
  if (command.size() > (64 << 10)) {
    // A large literal is written as it is, without a copy for its line end.
    auto written = co_await transport_write_all(
        transport, std::span(reinterpret_cast<const std::byte*>(command.data()), command.size()));
    if (!written) co_return written;
    static constexpr char kLineEnd[] = "\r\n";
    co_return co_await transport_write_all(transport, std::span(reinterpret_cast<const std::byte*>(kLineEnd), 2));
  }
  std::string buffer;
  buffer.reserve(command.size() + 2);
  buffer.append(command);
  buffer.append("\r\n");
  co_return co_await transport_write_all(transport,
                                         std::span(reinterpret_cast<const std::byte*>(buffer.data()), buffer.size()));
}

asio::awaitable<void> transport_shutdown(Transport taken) {
  auto connection = std::move(taken.connection_);
  if (!connection) co_return;
  auto step = [](std::unique_ptr<Transport::Connection> c, std::optional<AbortSignal> abort) -> asio::awaitable<int> {
    boost::system::error_code ignored;
    if (c->tls && !raised(abort)) {
      Deadline deadline(c->watchdog, std::chrono::seconds(2), c->socket(), abort);
      co_await c->tls->async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
      deadline.finish();
    }
    c->socket().shutdown(tcp::socket::shutdown_send, ignored);
    c->socket().close(ignored);
    co_return 0;
  };
  co_await step(std::move(connection), std::move(taken.abort_));
}

}  // namespace qx

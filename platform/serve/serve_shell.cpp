/*
 * Serves the embedded pages over HTTP and carries commands, replies and events over WebSockets.
 * listen() binds the port, then run() accepts connections, each handled by its own coroutine that
 * checks host and token before answering or upgrading to a WebSocket. Incoming messages go to
 * plugin_call() first and then to the installed handler. Replies and events are posted to the
 * io_context, whose single thread owns the sessions and their outboxes. The window flags have
 * their own mutex, because the window calls use them directly on the caller's thread.
 */
#include "platform/serve/serve_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <vector>

#include "platform/assets/asset_table.h"
#include "platform/shell/fs_plugin.h"
#include "platform/shell/page_policy.h"

namespace qx::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Gives 48 hex digits for 24 random bytes; a byte 0xA7 becomes "a7". Hex needs no escaping in an
// address or a cookie.
std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source for the access token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first. Its
// running time does not tell where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Splits "/path?query" and finds one query parameter (no percent-decoding:
// our parameters are plain hex and labels).
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// For "/ipc?window=main&token=ab" and the name "token", the first pair is passed over and the
// result is "ab". The first match wins, a name without '=' gives an empty value, and the result is
// a view into `target`.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// Walks a Cookie header such as "a=1; b=2", dropping the spaces after each semicolon. Parts
// without '=' are skipped, and the result points into `header`.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header = header.substr(semi + 1);
  }
  return std::nullopt;
}

struct Dialogs {
  std::mutex mutex;
  // Filled by plugin:dialog|script and used up from the front, one answer for each open or save
  // dialog.
  std::deque<json> answers;  // guarded by mutex
};

}  // namespace

class WsSession;

// Held through shared_ptr so that coroutines and posted callbacks can keep it alive on their own.
struct ServeShell::Impl : std::enable_shared_from_this<ServeShell::Impl> {
  ServeOptions options;
  // The hint 1 promises that one thread runs the loop; other threads may still post to it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Zero until listen() has bound the socket. The host, origin and cookie checks all build on the
  // bound value.
  std::uint16_t port = 0;
  std::string token;
  CallHandler handler;
  std::optional<asio::signal_set> signals;
  FsPlugin fs;
  Dialogs dialogs;

  // Guards the four flags below.
  std::mutex window_mutex;
  bool main_exists = true, main_visible = false;
  bool splash_exists = true, splash_visible = true;

  std::vector<std::weak_ptr<WsSession>> sessions;  // touched on the io thread only

  // The port is part of the match: with port 8080, "localhost:8080" passes and plain "localhost"
  // does not.
  bool host_allowed(std::string_view host) const {
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }
  bool origin_allowed(std::string_view origin) const {
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }
  // The WebSocket addresses that the content-security policy of the HTML pages is built with.
  std::string channel_origins() const {
    std::string p = std::to_string(port);
    return "ws://127.0.0.1:" + p + " ws://localhost:" + p;
  }

  void broadcast(std::string_view window, std::string text);
  void handle_message(const std::shared_ptr<WsSession>& session, const std::string& text);
  bool plugin_call(const std::string& window, const std::string& command, const json& args, Responder& respond);
};

// One page's WebSocket with its queue of outgoing texts. A WebSocket stream allows one write at a
// time, so send() only queues while write_loop() is running.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::string window) : ws_(std::move(socket)), window_(std::move(window)) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  const std::string& window() const { return window_; }

  // io thread only.
  void send(std::string text) {
    // Appending to a deque leaves references to its elements valid, so the text being written at
    // the front is not disturbed.
    outbox_.push_back(std::move(text));
    if (writing_) return;
    writing_ = true;
    // The loop holds a shared_ptr, which keeps the session alive until the queue has drained or a
    // write fails.
    asio::co_spawn(ws_.get_executor(), write_loop(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self) {
    try {
      while (!self->outbox_.empty()) {
        self->ws_.text(true);
        co_await self->ws_.async_write(asio::buffer(self->outbox_.front()), asio::use_awaitable);
        // Removed only after the write has ended, since the buffer refers to this string.
        self->outbox_.pop_front();
      }
    } catch (...) {
      self->outbox_.clear();
    }
    // There is no suspension between finding the queue empty and this line, so on the single io
    // thread no send() can slip in and leave its text waiting.
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

// Runs on the io thread. Sessions that have ended are dropped here; the rest with this label each
// get their own copy, so several tabs may show the same window.
void ServeShell::Impl::broadcast(std::string_view window, std::string text) {
  std::erase_if(sessions, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
  for (auto& weak : sessions)
    if (auto s = weak.lock(); s && s->window() == window) s->send(text);
}

// Returns false only for commands that belong to the application's handler. In all other cases it
// has answered through `respond`, if only with an error.
bool ServeShell::Impl::plugin_call(const std::string& window, const std::string& command, const json& args,
                                   Responder& respond) {
  if (!command.starts_with("plugin:") || is_application_plugin(command)) return false;
  if (auto handled = fs.handle(command, args)) {
    respond(std::move(*handled));
    return true;
  }
  if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
    json answer = nullptr;  // no script: as if the user cancelled
    if (options.scripted_dialogs) {
      std::lock_guard lock(dialogs.mutex);
      if (!dialogs.answers.empty()) {
        answer = std::move(dialogs.answers.front());
        dialogs.answers.pop_front();
      }
    }
    // The answer goes to `fs` before the page receives it, so a file command that follows the
    // dialog finds it already admitted.
    fs.admit_dialog_answer(answer);
    respond(answer);
  } else if (command == "plugin:dialog|message") {
    respond(json(nullptr));
  } else if (command == "plugin:dialog|script" && options.scripted_dialogs) {
    std::lock_guard lock(dialogs.mutex);
    // The new answers go behind those still waiting; a missing "answers" adds nothing.
    for (const auto& a : args.value("answers", json::array())) dialogs.answers.push_back(a);
    respond(json(nullptr));
  } else if (command == "plugin:opener|open_url" || command == "plugin:shell|open") {
    std::string url = opener_address(command, args);
    if (!opener_may_open(url)) {
      respond(std::unexpected("Not allowed to open URL: " + url));
    } else {
      respond(json(nullptr));  // the browser opens links itself
    }
  } else if (command == "plugin:app|version") {
    respond(json(options.app_version));
  } else if (command.starts_with("plugin:window|")) {
    // A browser tab has no native window: the title bar's operations are
    // accepted and do nothing.
    (void)window;
    respond(json(nullptr));
  } else {
    // Unknown plugin commands are refused here and never reach the application's handler.
    respond(std::unexpected("command " + command + " not allowed"));
  }
  return true;
}

void ServeShell::Impl::handle_message(const std::shared_ptr<WsSession>& session, const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value. That is not an object, so the message
  // is ignored without a reply.
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("kind", "") != "invoke" || !message.contains("id")) return;
  // Sent back unchanged, so the page can match replies that arrive out of order.
  json id = message["id"];
  std::string command = message.value("cmd", "");
  json args = message.contains("args") ? message["args"] : json::object();
  // A handler may hold the responder for a long time. The weak pointer lets the session end
  // meanwhile, and a late reply is then dropped.
  std::weak_ptr<WsSession> weak = session;
  auto self = shared_from_this();
  Responder respond = [self, weak, id](CallResult result) {
    json reply{{"kind", "reply"}, {"id", id}, {"ok", result.has_value()}};
    if (result)
      reply["value"] = std::move(*result);
    else
      reply["error"] = result.error();
    // Invalid UTF-8 is replaced, because dump() would otherwise throw on it.
    std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    // The responder may run on another thread, while send() belongs to the io thread. Posting also
    // puts replies in the same queue as the events from emit_to().
    asio::post(self->ioc, [weak, out = std::move(out)]() mutable {
      if (auto s = weak.lock()) s->send(std::move(out));
    });
  };
  if (plugin_call(session->window(), command, args, respond)) return;
  // `args` is moved only now, after plugin_call() has declined it. `respond` is copied, because
  // the next line may still need it.
  IncomingCall call{session->window(), command, std::move(args), respond};
  if (!handler || !handler(std::move(call))) respond(std::unexpected("command " + command + " not found"));
}

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Every page gets the shell's script interface first thing in its head.
void inject_bridge(std::string& html) {
  // Without the script in the asset table the page is left as it is.
  if (!find_embedded_asset("/__qx/bridge.js")) return;
  auto head = html.find("<head>");
  std::string tag = "<script src=\"/__qx/bridge.js\"></script>";
  // Placed right after "<head>", 6 characters long, so the bridge runs before the page's own
  // scripts. A page without that exact tag gets it at the very start.
  if (head == std::string::npos)
    html.insert(0, tag);
  else
    html.insert(head + 6, tag);
}

// Performs the handshake with the request already read, then handles messages one after another.
// The loop has no exit of its own: a closed or failed connection makes async_read throw, and
// guarded() ends it.
asio::awaitable<void> run_websocket(std::shared_ptr<ServeShell::Impl> impl, tcp::socket socket, Request req,
                                    std::string window) {
  auto session = std::make_shared<WsSession>(std::move(socket), std::move(window));
  auto& ws = session->ws();
  // The WebSocket layer brings its own time-outs, set on the next line; a deadline on the stream
  // below would cut off a healthy connection.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Messages above 64 MiB end the connection instead of filling memory.
  ws.read_message_max(64 * 1024 * 1024);
  co_await ws.async_accept(req, asio::use_awaitable);
  // Registered only after the handshake, so no event can be written to a stream that is not open
  // yet. The list holds a weak pointer, and this coroutine's `session` is the owner.
  impl->sessions.push_back(session);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string text = beast::buffers_to_string(buffer.data());
    impl->handle_message(session, text);
  }
}

// Answers requests on one connection until the peer or a refusal ends it, or hands the socket to
// run_websocket(). The string views taken from `req` are valid only within one round of the loop.
asio::awaitable<void> serve_connection(std::shared_ptr<ServeShell::Impl> impl, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    // Renewed each round, so the 60 seconds cover waiting for a request, reading it and writing
    // its response.
    stream.expires_after(std::chrono::seconds(60));
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    std::string_view target(req.target().data(), req.target().size());
    std::string_view host(req[http::field::host].data(), req[http::field::host].size());
    std::string_view cookies(req[http::field::cookie].data(), req[http::field::cookie].size());

    std::optional<Response> refusal;
    auto query_token = query_param(target, "token");
    // Cookies are shared by every port of a host: each instance has its own.
    std::string cookie_name = "qx_token_" + std::to_string(impl->port);
    auto cookie_token = cookie_value(cookies, cookie_name);
    // Either proof is enough: the address opened first carries the token, later requests carry the
    // cookie.
    bool token_ok = (query_token && same_secret(*query_token, impl->token)) ||
                    (cookie_token && same_secret(*cookie_token, impl->token));
    // The first failed check decides the answer, and each one applies to the WebSocket upgrade
    // too. A wrong host is refused even with a good token.
    if (!impl->host_allowed(host)) {
      refusal = plain(req, http::status::forbidden, "Forbidden host\n");
    } else if (!token_ok) {
      refusal = plain(req, http::status::forbidden, "Missing or wrong access token\n");
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      refusal = plain(req, http::status::method_not_allowed, "Method not allowed\n");
    }

    std::string_view path = path_of(target);
    if (!refusal && path == "/ipc" && websocket::is_upgrade(req)) {
      std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
      // A missing label becomes empty text, which matches neither window and is refused below.
      auto window = query_param(target, "window").value_or("");
      if (!impl->origin_allowed(origin)) {
        refusal = plain(req, http::status::forbidden, "Foreign origin\n");
      } else if (window != kMainLabel && window != kSplashLabel) {
        refusal = plain(req, http::status::bad_request, "Unknown window\n");
      } else {
        // The socket leaves `stream` for good, so the coroutine must return afterwards without
        // touching it.
        co_await run_websocket(impl, stream.release_socket(), std::move(req), std::string(window));
        co_return;
      }
    }
    if (refusal) {
      // Refusals close the connection, even if the client asked to keep it.
      refusal->keep_alive(false);
      co_await http::async_write(stream, *refusal, asio::use_awaitable);
      co_return;
    }

    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    // Stylesheets, scripts and the WebSocket are requested without ?token=, so the cookie has to
    // be in place before the page loads them.
    if (query_token)
      res.set(http::field::set_cookie, cookie_name + "=" + impl->token + "; Path=/; HttpOnly; SameSite=Strict");
    if (path == "/") {
      bool splash;
      {
        // The lock ends with this block, because the write below suspends the coroutine and the
        // mutex must not stay held meanwhile.
        std::lock_guard lock(impl->window_mutex);
        splash = impl->splash_exists;
      }
      res.result(http::status::found);
      // The redirect drops the token from the address. Once the splash window is closed, a reload
      // of "/" leads straight to the main page.
      res.set(http::field::location, splash ? "/splash.html" : "/index.html");
    } else if (const EmbeddedAsset* asset = find_embedded_asset(path)) {
      res.set(http::field::content_type, std::string(asset->content_type));
      if (path.ends_with(".html"))
        res.set("Content-Security-Policy", content_security_policy(impl->channel_origins()));
      res.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
      // Must come before prepare_payload(), which sets Content-Length from the body, so that the
      // added tag is counted.
      if (path.ends_with(".html")) inject_bridge(res.body());
    } else {
      res = plain(req, http::status::not_found, "Not found\n");
    }
    if (req.method() == http::verb::head) {
      // HEAD announces the length of the full body but sends none, hence the body is emptied only
      // after the length is set.
      res.prepare_payload();
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    bool keep = res.keep_alive();
    co_await http::async_write(stream, res, asio::use_awaitable);
    if (!keep) co_return;
  }
}

asio::awaitable<void> guarded(std::shared_ptr<ServeShell::Impl> impl, tcp::socket socket) {
  try {
    co_await serve_connection(impl, std::move(socket));
  } catch (...) {
    // A peer that goes away, a malformed request or a time-out ends only
    // its own connection.
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServeShell::Impl> impl) {
  for (;;) {
    tcp::socket socket = co_await impl->acceptor.async_accept(asio::use_awaitable);
    // Each connection gets its own coroutine, so a slow client does not delay accepting. They
    // share one thread and switch only at co_await.
    asio::co_spawn(impl->ioc, guarded(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

ServeShell::ServeShell(ServeOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // A token passed in the options is used as it is; otherwise random_token() makes one and throws
  // if it cannot.
  impl_->token = impl_->options.token.empty() ? random_token() : impl_->options.token;
}

ServeShell::~ServeShell() { stop(); }

void ServeShell::set_call_handler(CallHandler handler) { impl_->handler = std::move(handler); }

// Each step runs only while `ec` is clear, so the message carries the first error. Call it before
// run(), which accepts on this socket.
Result<void> ServeShell::listen() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted program bind a fixed port while old connections on it are still winding down.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(EngineError::io(IoErrorKind::Other, "listen on 127.0.0.1:" +
                                                              std::to_string(impl_->options.port) + ": " + ec.message()));
  // Read back from the socket, since port 0 in the options lets the system choose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // From here on SIGINT and SIGTERM end the loop like stop().
  impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
  auto impl = impl_;
  impl_->signals->async_wait([impl](const boost::system::error_code& ec, int) {
    // An error here means that the wait was cancelled, not that a signal came.
    if (!ec) impl->ioc.stop();
  });
  return {};
}

std::uint16_t ServeShell::port() const { return impl_->port; }
const std::string& ServeShell::token() const { return impl_->token; }
std::string ServeShell::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void ServeShell::run() {
  // Only queues the accept loop; it starts when run() of the io_context takes over this thread.
  asio::co_spawn(impl_->ioc, accept_loop(impl_), asio::detached);
  impl_->ioc.run();
}

void ServeShell::stop() { impl_->ioc.stop(); }

// The text is built on the caller's thread, so `payload` need not outlive the call. Events for a
// closed or unknown window are dropped.
void ServeShell::emit_to(std::string_view window, std::string_view event, const json& payload) {
  if (!window_exists(window)) return;
  std::string text = json{{"kind", "event"}, {"event", event}, {"payload", payload}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  auto impl = impl_;
  asio::post(impl->ioc, [impl, label = std::string(window), text = std::move(text)]() mutable {
    impl->broadcast(label, std::move(text));
  });
}

bool ServeShell::window_exists(std::string_view label) {
  std::lock_guard lock(impl_->window_mutex);
  if (label == kMainLabel) return impl_->main_exists;
  if (label == kSplashLabel) return impl_->splash_exists;
  return false;
}

void ServeShell::show(std::string_view label) {
  {
    std::lock_guard lock(impl_->window_mutex);
    if (label == kMainLabel) impl_->main_visible = true;
    if (label == kSplashLabel) impl_->splash_visible = true;
  }
  if (label == kMainLabel) {
    // The tab that shows the splash page becomes the main window.
    auto impl = impl_;
    std::string text = json{{"kind", "navigate"}, {"url", "/index.html"}}.dump();
    // Sent to sessions labelled as splash, not main, since theirs is the tab that has to move. It
    // is posted because broadcast() belongs to the io thread.
    asio::post(impl->ioc, [impl, text]() mutable { impl->broadcast(kSplashLabel, std::move(text)); });
  }
}

void ServeShell::hide(std::string_view label) {
  std::lock_guard lock(impl_->window_mutex);
  if (label == kMainLabel) impl_->main_visible = false;
  if (label == kSplashLabel) impl_->splash_visible = false;
}

void ServeShell::set_focus(std::string_view) {}

// Changes only the flags: connected sessions stay open and the loop keeps running, but emit_to()
// drops later events for this window.
void ServeShell::close(std::string_view label) {
  std::lock_guard lock(impl_->window_mutex);
  if (label == kMainLabel) impl_->main_exists = impl_->main_visible = false;
  if (label == kSplashLabel) impl_->splash_exists = impl_->splash_visible = false;
}

// A closed window answers false; nullopt is kept for labels that are not known.
std::optional<bool> ServeShell::is_visible(std::string_view label) {
  std::lock_guard lock(impl_->window_mutex);
  if (label == kMainLabel) return impl_->main_visible;
  if (label == kSplashLabel) return impl_->splash_visible;
  return std::nullopt;
}

}  // namespace qx::shell

/*
 * Waits on a loopback port for the browser's redirect and hands back the authorization code it
 * carries. wait_for_code runs its own io_context on the calling thread and serves one connection
 * at a time until a fitting redirect, the deadline, an accept error or a stop sets `result`; the
 * first of these wins. Open waits are listed by port in waiting_, under mutex_, so that stop_all
 * or a new wait on the same port can find them. Those callers leave a wait's sockets and timers
 * alone: they post `end` to its io_context and then wait on closed_future.
 */
#include "src/oauth_commands/oauth_listener.h"

#include <array>
#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "src/engine_dispatch/asio.h"

namespace qx {
namespace {

using tcp = asio::ip::tcp;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The value of the query parameter `key` of a request target, if present.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  // The result is a view into `target` with its escapes intact, and the first match wins:
  // "/?code=a%2Fb&state=s" gives "a%2Fb" for "code".
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // The whole name must match, so "xcode=1" does not count as "code". A pair without "=" is
    // skipped, while "code=" gives an empty value, not nullopt.
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Codes and states are URL-safe text; anything else is not a redirect of ours.
bool plain_url_text(std::string_view text) {
  // Passes 0x21 to 0x7e, so blanks, control characters and non-ASCII bytes fail.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

// Looks at the request line only: "GET /?code=abc&state=s HTTP/1.1" splits into three pieces, the
// second being the target. On nullopt the wait goes on with the next connection.
std::optional<std::string> redirect_code(std::string_view request, std::string_view state) {
  if (!request.starts_with("GET ")) return std::nullopt;
  auto end = request.find('\n');
  if (end == std::string_view::npos) return std::nullopt;  // the request line does not fit the buffer
  std::string_view line = request.substr(0, end);
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view target = pieces[1];
  auto code = query_value(target, "code");
  if (!code || !plain_url_text(*code)) return std::nullopt;
  // An empty `state` skips the comparison. Otherwise the raw text is compared without decoding, so
  // a state that comes back with escapes does not match its plain form.
  if (!state.empty()) {
    auto sent = query_value(target, "state");
    if (!sent || *sent != state) return std::nullopt;
  }
  return std::string(*code);
}

// The script counts seven one-second ticks, in step with the 7s bar animation, and then opens the
// product page if one is set.
std::string oauth_success_reply(const OAuthWaitOptions& options) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>Authentication Successful</title>\n<style>\n";
  if (!options.font_css_url.empty()) page += "@import url('" + options.font_css_url + "');\n";
  page +=
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f3f5f8;font-family:Inter,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1d2330}\n"
      ".card{background:#fff;border-radius:18px;box-shadow:0 20px 50px rgba(20,30,60,.12);padding:40px 48px;"
      "text-align:center;max-width:380px}\n"
      ".logo{font-weight:800;letter-spacing:.02em;font-size:15px;color:#556;margin-bottom:22px}\n"
      ".badge{width:64px;height:64px;border-radius:50%;background:#1d2330;color:#fff;display:flex;"
      "align-items:center;justify-content:center;margin:0 auto 18px;font-size:30px}\n"
      "h1{font-weight:700;font-size:22px;margin:0 0 10px}\np{font-weight:400;color:#5a6170;line-height:1.5;margin:0 0 22px}\n"
      ".bar{height:4px;border-radius:2px;background:#e6e9ef;overflow:hidden;margin-bottom:10px}\n"
      ".bar span{display:block;height:100%;width:100%;background:#007aff;animation:run 7s linear forwards}\n"
      "@keyframes run{from{width:100%}to{width:0}}\n#countdown{font-size:12px;font-weight:600;color:#8a90a0}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n<div class=\"logo\">Korvane&trade;</div>\n"
      "<div class=\"badge\">&#10003;</div>\n<h1>QX Connected</h1>\n"
      "<p>Authentication was successful.<br/>You can now return to the application.</p>\n"
      "<div class=\"bar\"><span></span></div>\n<div id=\"countdown\">Redirecting in 7s...</div>\n</div>\n<script>\n"
      "var left=7;var timer=setInterval(function(){left-=1;"
      "document.getElementById('countdown').textContent='Redirecting in '+left+'s...';"
      "if(left<=0){clearInterval(timer);";
  if (!options.product_page_url.empty()) {
    // The address is a setting; keep it a plain JavaScript string.
    std::string quoted;
    for (char c : options.product_page_url) {
      // A quote would end the string and "<" could begin a closing script tag; such characters are
      // dropped, not escaped.
      if (c == '\\' || c == '\'' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) continue;
      quoted += c;
    }
    page += "window.location.href='" + quoted + "';";
  }
  page += "}},1000);\n</script>\n</body>\n</html>\n";
  // size() counts bytes, as Content-Length requires.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

// The part of a wait that other threads may hold. Shared ownership keeps the io_context valid for
// a late post, even after wait_for_code has returned.
struct OAuthListeners::Waiter {
  asio::io_context ioc;
  std::promise<void> closed;
  std::shared_future<void> closed_future = closed.get_future().share();
  // Ends the wait with `text` (from any thread).
  std::function<void(std::string)> end;
};

OAuthListeners::OAuthListeners() = default;

OAuthListeners::~OAuthListeners() { stop_all(); }

void OAuthListeners::stop_all() {
  std::map<std::uint16_t, std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the copy. A wait that ends takes mutex_ to remove itself and could not
    // finish if the lock were held during the waiting below.
    all = waiting_;
  }
  for (auto& [port, w] : all) {
    (void)port;
    // Posted rather than called, so that `end` runs on the thread that owns the wait's locals.
    asio::post(w->ioc, [w] { w->end(std::string(kOAuthReplacedText)); });
    w->closed_future.wait_for(std::chrono::seconds(5));
  }
}

std::expected<std::string, std::string> OAuthListeners::wait_for_code(std::uint16_t port,
                                                                      const OAuthWaitOptions& options,
                                                                      const std::function<void(std::uint16_t)>& bound) {
  auto waiter = std::make_shared<Waiter>();
  // A wait of this process on the port ends first, so that a retry works.
  if (port != 0) {
    std::shared_ptr<Waiter> old;
    {
      std::lock_guard lock(mutex_);
      if (auto it = waiting_.find(port); it != waiting_.end()) old = it->second;
    }
    if (old) {
      asio::post(old->ioc, [old] { old->end(std::string(kOAuthReplacedText)); });
      // The bind below needs the port, and the future becomes ready only once the old acceptor is
      // gone. After five seconds the bind is tried regardless.
      old->closed_future.wait_for(std::chrono::seconds(5));
    }
  }

  // Runs on each way out, a failed bind included. It is declared before the acceptor and so
  // destroyed after it: when `closed` is set, the port has been released.
  struct Closer {
    std::shared_ptr<Waiter> w;
    OAuthListeners* owner;
    // Stays 0 until the wait is listed, so an early return removes no entry.
    std::uint16_t port = 0;
    ~Closer() {
      if (port != 0) {
        std::lock_guard lock(owner->mutex_);
        // By now the entry may belong to a newer wait on the same port, so it is erased only if it
        // is still this one.
        if (auto it = owner->waiting_.find(port); it != owner->waiting_.end() && it->second == w) owner->waiting_.erase(it);
      }
      w->closed.set_value();
    }
  } closer{waiter, this};

  boost::system::error_code ec;
  tcp::acceptor acceptor(waiter->ioc);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) return std::unexpected(ec.message());
  // For port 0 this is the port the system picked.
  const std::uint16_t actual = acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(mutex_);
    // Listed before `bound` is called, so whoever learns the port there can already end the wait.
    // An `end` posted this early stays queued until run(), by which time the function is set.
    waiting_[actual] = waiter;
  }
  closer.port = actual;
  if (bound) bound(actual);

  std::optional<std::expected<std::string, std::string>> result;
  asio::steady_timer deadline(waiter->ioc, options.timeout);
  std::shared_ptr<tcp::socket> current;
  asio::steady_timer read_deadline(waiter->ioc);
  const std::string success = oauth_success_reply(options);

  // Closes and cancels what is pending, so that the io_context runs out of work and run() returns.
  // Handlers completing afterwards see `result` and stop.
  waiter->end = [&](std::string text) {
    if (result) return;
    result = std::unexpected(std::move(text));
    boost::system::error_code ignored;
    acceptor.close(ignored);
    deadline.cancel();
    read_deadline.cancel();
    if (current) current->close(ignored);
  };
  deadline.async_wait([&](const boost::system::error_code& e) {
    // A cancelled timer reports an error, so only a real expiry counts as the timeout.
    if (!e) waiter->end(std::string(kOAuthTimeoutText));
  });

  std::array<char, kOAuthRequestBuffer> buffer{};
  std::function<void()> accept_next;
  accept_next = [&] {
    acceptor.async_accept([&](const boost::system::error_code& e, tcp::socket socket) {
      if (result) return;
      if (e) {
        waiter->end(e.message());
        return;
      }
      current = std::make_shared<tcp::socket>(std::move(socket));
      buffer.fill(0);
      read_deadline.expires_after(options.read_timeout);
      // The handler keeps its own pointer because `current` may be the next connection by the time
      // it runs. Closing the socket fails the pending read, which then moves on to the next
      // accept.
      read_deadline.async_wait([&, sock = current](const boost::system::error_code& t) {
        boost::system::error_code ignored;
        if (!t) sock->close(ignored);  // a silent connection is dropped
      });
      // A single read must bring the whole request line; without its newline redirect_code finds
      // nothing and the browser gets the refusal.
      current->async_read_some(asio::buffer(buffer), [&, sock = current](const boost::system::error_code& r, std::size_t n) {
        read_deadline.cancel();
        if (result) return;
        boost::system::error_code ignored;
        std::optional<std::string> code;
        if (!r) code = redirect_code(std::string_view(buffer.data(), n), options.state);
        if (sock->is_open()) {
          asio::write(*sock, asio::buffer(code ? std::string_view(success) : kOAuthRefusal), ignored);
          sock->shutdown(tcp::socket::shutdown_send, ignored);
          // Unread bytes (the rest of an oversized request) would turn the
          // close into a reset that can hide the answer from the browser.
          std::array<char, 4096> sink;
          // At most 64 reads of 4096 bytes, 262,144 in all, and only of what has already arrived,
          // so a client that keeps sending cannot hold the wait here.
          for (int i = 0; i < 64 && sock->available(ignored) > 0 && !ignored; ++i) sock->read_some(asio::buffer(sink), ignored);
          sock->close(ignored);
        }
        current.reset();
        if (code) {
          result = std::move(*code);
          acceptor.close(ignored);
          deadline.cancel();
          return;
        }
        // The next accept starts only after this connection is done, which is why one `buffer` is
        // enough.
        accept_next();
      });
    });
  };
  accept_next();
  // Blocks for the whole wait. The handlers run on this thread, so they share the locals without a
  // lock.
  waiter->ioc.run();
  // The previous function refers to locals that are about to go, while the Waiter may live on in
  // another thread's copy of the pointer.
  waiter->end = [](std::string) {};
  if (!result) return std::unexpected(std::string(kOAuthReplacedText));
  return std::move(*result);
}

}  // namespace qx

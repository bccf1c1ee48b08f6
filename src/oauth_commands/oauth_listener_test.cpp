#include "src/oauth_commands/oauth_listener.h"

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qx {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(RedirectCode, JudgesRequestLines) {
  struct Case {
    std::string request;
    std::string state;
    std::optional<std::string> code;
  };
  const std::string big_target = "GET /?code=" + std::string(10 * 1024, 'a') + " HTTP/1.1\r\n";
  const std::vector<Case> cases{
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "", "abc"},
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n", "xyz", "abc"},
      {"GET /?state=xyz&code=M.C5%2F0a+b%3D HTTP/1.1\r\n\r\n", "xyz", "M.C5%2F0a+b%3D"},
      {"GET /?code=&state=s HTTP/1.1\r\n\r\n", "s", ""},
      {"GET /?code=abc&state=wrong HTTP/1.1\r\n\r\n", "xyz", std::nullopt},
      {"GET /?code=abc HTTP/1.1\r\n\r\n", "xyz", std::nullopt},
      {"GET /?error=access_denied&state=xyz HTTP/1.1\r\n\r\n", "xyz", std::nullopt},
      {"GET /?error_code=7&state=xyz HTTP/1.1\r\n\r\n", "xyz", std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "", std::nullopt},
      {"POST /?code=abc HTTP/1.1\r\n\r\n", "", std::nullopt},
      {"get /?code=abc HTTP/1.1\r\n\r\n", "", std::nullopt},
      {"GET\r\n\r\n", "", std::nullopt},
      {"\x01\x02garbage\xff\r\n", "", std::nullopt},
      {big_target.substr(0, kOAuthRequestBuffer), "", std::nullopt},
      {"GET /?code=abc", "", std::nullopt},  // the line never ends inside the buffer
  };
  for (const auto& c : cases) EXPECT_EQ(redirect_code(c.request, c.state), c.code) << c.request.substr(0, 60);
}

// Sends `request` like a browser and reads the whole answer.
std::string browse(std::uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

struct Wait {
  OAuthListeners listeners;
  std::promise<std::uint16_t> bound;
  std::future<std::expected<std::string, std::string>> result;

  Wait(std::uint16_t port, OAuthWaitOptions options) {
    result = std::async(std::launch::async, [this, port, options] {
      return listeners.wait_for_code(port, options, [this](std::uint16_t p) { bound.set_value(p); });
    });
  }
};

TEST(OAuthListener, RefusesWhatIsNotItsRedirectAndAnswersTheCode) {
  OAuthWaitOptions options;
  options.state = "st4te";
  options.read_timeout = std::chrono::milliseconds(200);
  Wait wait(0, options);
  const std::uint16_t port = wait.bound.get_future().get();

  // A connection that says nothing is dropped and the wait goes on.
  asio::io_context ioc;
  tcp::socket silent(ioc);
  silent.connect({asio::ip::address_v4::loopback(), port});
  const std::vector<std::string> refused{
      "garbage\r\n\r\n",
      "GET /?code=" + std::string(10 * 1024, 'a') + "&state=st4te HTTP/1.1\r\n\r\n",
      "POST /?code=abc&state=st4te HTTP/1.1\r\n\r\n",
      "get /?code=abc&state=st4te HTTP/1.1\r\n\r\n",
      "GET /?code=abc&state=other HTTP/1.1\r\n\r\n",
      "GET /?error=access_denied&state=st4te HTTP/1.1\r\n\r\n",
  };
  for (const auto& r : refused) EXPECT_EQ(browse(port, r), kOAuthRefusal) << r.substr(0, 40);
  ASSERT_EQ(wait.result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  const std::string page = browse(port, "GET /?code=0.A%2Fb+c%3D&state=st4te HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ")) << page.substr(0, 80);
  const auto body = page.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(page.substr(page.find("Content-Length: ") + 16, page.find("\r\n\r\n") - page.find("Content-Length: ") - 16),
            std::to_string(page.size() - body - 4));
  EXPECT_NE(page.find("<title>Authentication Successful</title>"), std::string::npos);
  EXPECT_NE(page.find("id=\"countdown\">Redirecting in 7s..."), std::string::npos);
  auto code = wait.result.get();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(*code, "0.A%2Fb+c%3D");

  // The listener is gone: the port is free again.
  tcp::acceptor again(ioc, {asio::ip::address_v4::loopback(), port});
  EXPECT_TRUE(again.is_open());
}

TEST(OAuthListener, TimesOutAndFreesThePort) {
  OAuthWaitOptions options;
  options.timeout = std::chrono::milliseconds(150);
  Wait wait(0, options);
  const std::uint16_t port = wait.bound.get_future().get();
  auto result = wait.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kOAuthTimeoutText);
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::socket probe(ioc);
  probe.connect({asio::ip::address_v4::loopback(), port}, ec);
  EXPECT_TRUE(ec) << "something still listens on " << port;
}

TEST(OAuthListener, ANewWaitOnThePortEndsTheOldOneAndAForeignHolderFailsAtOnce) {
  OAuthListeners listeners;
  std::promise<std::uint16_t> bound;
  auto first = std::async(std::launch::async, [&] {
    return listeners.wait_for_code(0, {}, [&](std::uint16_t p) { bound.set_value(p); });
  });
  const std::uint16_t port = bound.get_future().get();
  std::promise<void> second_bound;
  auto second = std::async(std::launch::async, [&] {
    return listeners.wait_for_code(port, {}, [&](std::uint16_t) { second_bound.set_value(); });
  });
  auto ended = first.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), kOAuthReplacedText);
  second_bound.get_future().get();
  EXPECT_TRUE(browse(port, "GET /?code=retry HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(second.get().value(), "retry");

  asio::io_context ioc;
  tcp::acceptor holder(ioc, {asio::ip::address_v4::loopback(), 0});
  OAuthListeners other;
  auto taken = other.wait_for_code(holder.local_endpoint().port(), {});
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();
}

}  // namespace
}  // namespace qx

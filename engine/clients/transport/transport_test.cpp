/*
 * Runs the transport against scripted servers on the loopback address and compares the texts its
 * steps give back. Most tests follow one path: a server script is started, a coroutine connects,
 * perhaps upgrades to TLS, reads and writes, and collects every result as a string, which is
 * checked once the coroutine has ended. Failures are collected as rendered text too, because
 * callers of the transport tell them apart by that text. Each connection uses up the next entry of
 * the script's connection list, so the order of connects decides which behaviour a step meets.
 */
#include "engine/clients/transport/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/common/base64.h"
#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LineFake;
using testing::run;

// Carries script bytes that are not plain text, such as a lone CR or invalid UTF-8, through the
// JSON script. A literal passed here ends at its first NUL, since the view is built from a C
// string.
std::string b64(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The stem is the file name without its extension, so the certificate a fake serves and the anchor
// a test trusts can be named by the same word.
std::vector<std::uint8_t> der(const std::string& stem) { return testing::read_binary_file(testing::pki_dir() / (stem + ".der")); }

// Folds a read into one string. The "ERR " prefix keeps a failure apart from a line the server
// might send with the same words; write and upgrade results are rendered without it.
std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR " + r.error().render(); }

TEST(Transport, ReadsLinesWritesCommandsAndReportsTheClosedStream) {
  auto fake = LineFake::start(
      {{"connections",
        {{{{"base64", b64("a\r\nb\r\r\nc\n\r\nx\r\ny\r\n\xff\xfe\r\n")}, {"raw", true}},
          {{"read", 1}},
          {{"base64", b64("z")}, {"raw", true}},
          {{"close", true}}}}}});
  // The lambda captures by reference, which holds because run gives back the finished vector, not
  // a pending one, so the coroutine has ended before the locals go away.
  auto lines = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto transport = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    if (!transport) co_return std::vector<std::string>{transport.error().render()};
    // Seven reads for seven LFs: "b\r\r\n" loses both CRs, "c\n" needs none, the bare "\r\n" gives
    // an empty line, and 0xff 0xfe turn into two U+FFFD.
    for (int i = 0; i < 7; ++i) out.push_back(outcome(co_await transport_read(*transport)));
    // The script waits for one line before it sends "z", so this write must come before the next
    // read or both sides would wait for each other.
    auto written = co_await transport_write(*transport, "");
    out.push_back(written ? "written" : written.error().render());
    // "z" has no line end and the server then closes: the unfinished tail is still handed out as a
    // line, and only the read after it reports the closed stream.
    out.push_back(outcome(co_await transport_read(*transport)));
    out.push_back(outcome(co_await transport_read(*transport)));
    // The server's close alone does not change the state; the transport counts as connected until
    // its owner shuts it down.
    out.push_back(transport->connected() ? "connected" : "not connected");
    co_return out;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "x", "y", "\xef\xbf\xbd\xef\xbf\xbd", "written", "z",
                                             "ERR I/O error: Server closed the connection unexpectedly.",
                                             "connected"}));
  EXPECT_EQ(fake.texts(), std::vector<std::string>{""});  // the empty command was exactly CR LF
}

TEST(Transport, RefusesWorkWithoutAConnection) {
  auto texts = run<std::vector<std::string>>([]() -> asio::awaitable<std::vector<std::string>> {
    Transport transport;
    std::vector<std::string> out;
    out.push_back(outcome(co_await transport_read(transport)));
    auto w = co_await transport_write(transport, "x");
    out.push_back(w ? "ok" : w.error().render());
    // The upgrade refuses with a text of its own, unlike read and write, which share "Transport is
    // not initialized."
    TlsTarget target{.host = "127.0.0.1"};
    auto u = co_await transport_upgrade_tls(transport, target);
    out.push_back(u ? "ok" : u.error().render());
    co_return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"ERR invalid operation: Transport is not initialized.",
                                             "invalid operation: Transport is not initialized.",
                                             "invalid operation: Cannot upgrade to TLS: Not connected."}));
}

TEST(Transport, BoundsSilentAndEndlessServers) {
  // Three connections in order: one silent, one sending without end, one that never reads. The 5 s
  // sleeps far outlast the 200 ms and 300 ms time-outs used below, so the time-out ends the step
  // and not the server.
  auto fake = LineFake::start(
      {{"connections", {{{{"sleep_ms", 5000}}}, {{{"endless", true}}}, {{{"sleep_ms", 5000}}}}}});
  auto texts = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto silent = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    silent->set_io_timeout(200ms);
    out.push_back(outcome(co_await transport_read(*silent)));
    // Keeps the default time-out of 30 s, so it is the line limit of 1 << 20 = 1048576 bytes that
    // stops this read.
    auto endless = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    out.push_back(outcome(co_await transport_read(*endless)));
    // A server that reads nothing: the socket buffers fill and the write
    // times out; the connection is closed, so the next read fails at once.
    auto deaf = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    deaf->set_io_timeout(300ms);
    // 64 << 20 is 67108864 bytes, meant to exceed what the socket buffers on both ends take in; a
    // smaller command could be written whole without the peer reading a byte.
    std::string flood(64 << 20, 'f');
    auto written = co_await transport_write(*deaf, flood);
    out.push_back(written ? "written" : written.error().render());
    out.push_back(outcome(co_await transport_read(*deaf)));
    co_return out;
  });
  EXPECT_EQ(texts[0], "ERR protocol or network error: Socket read timed out");
  EXPECT_EQ(texts[1], "ERR protocol or network error: Server sent a line longer than 1048576 bytes");
  EXPECT_EQ(texts[2], "protocol or network error: Socket write timed out");
  // Only the category is checked: after the write time-out the read must fail with an I/O error,
  // not wait for another time-out.
  EXPECT_TRUE(texts[3].starts_with("ERR I/O error: ")) << texts[3];

  // Once the fake has stopped, nothing listens on its port, so the connect below is refused.
  fake.stop();
  auto refused = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto t = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    co_return t ? "connected" : t.error().render();
  });
  EXPECT_TRUE(refused.starts_with("I/O error: ")) << refused;
}

// One row of the certificate table. The host is used twice, as the address to connect to and as
// the name the certificate must match.
struct TlsCase {
  std::string cert;
  std::string host;
  std::vector<std::string> custom;  // stems whose DER goes to the custom list
  std::vector<std::string> versions;
  bool accepted;
};

// Without the system CA bundle no server is trusted: the handshake error
// names the missing file, one warning line says so once per run, and
// custom anchors still work.
TEST(Transport, AMissingCaBundleIsNamedInTheErrorAndWarnedOnce) {
  // The directory is fresh and the file is never created in it, so SSL_CERT_FILE points at a path
  // that does not exist.
  const std::filesystem::path bundle = testing::fresh_test_dir("no_bundle") / "ca-certificates.crt";
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // One greeting for each upgrade below. The refused handshakes use up the first two entries,
  // which is why the anchored connection reads "* OK c".
  auto fake = LineFake::start({{"tls", true},
                               {"cert", "server"},
                               {"connections", {{{{"send", "* OK a"}}}, {{{"send", "* OK b"}}}, {{{"send", "* OK c"}}}}}});
  ::testing::internal::CaptureStderr();
  auto upgrade = [&](std::vector<std::string> custom) {
    return run<std::string>([&]() -> asio::awaitable<std::string> {
      auto transport = co_await transport_connect("127.0.0.1", fake.port(), 5s);
      if (!transport) co_return transport.error().render();
      TlsTarget target{.host = "127.0.0.1", .timeout = 5s};
      for (const auto& stem : custom) target.custom_ca_der.push_back(der(stem));
      auto upgraded = co_await transport_upgrade_tls(*transport, target);
      if (!upgraded) co_return upgraded.error().render();
      co_return outcome(co_await transport_read(*transport));
    });
  };
  // Two refusals in a row: both errors must name the file, while the warning may appear only once.
  const std::string first = upgrade({});
  const std::string second = upgrade({});
  const std::string anchored = upgrade({"ca"});
  // Must follow all three upgrades, as it ends the capture; the text is compared whole, so a
  // second warning line would fail the test.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ::unsetenv("SSL_CERT_FILE");
  const std::string note = "; the CA bundle file " + bundle.string() + " is missing";
  for (const std::string& refused : {first, second}) {
    EXPECT_TRUE(refused.starts_with("protocol or network error: TLS handshake failed: ")) << refused;
    EXPECT_TRUE(refused.ends_with(note)) << refused;
  }
  EXPECT_EQ(anchored, "* OK c");
  EXPECT_EQ(warnings, "warning: the CA bundle file " + bundle.string() + " is missing: no TLS server can be verified\n");
}

TEST(Transport, ChecksServerCertificatesAgainstTheAnchorsAndTheName) {
  // Neighbouring rows differ in one thing where possible: "selfsigned" is refused with no anchor
  // and accepted once its own DER is one. "expired" and "wrongname" do have the CA as anchor and
  // must still be refused.
  std::vector<TlsCase> cases = {
      {"server", "127.0.0.1", {"ca"}, {"1.2", "1.3"}, true},
      {"server", "localhost", {"ca"}, {"1.3"}, true},
      {"server", "127.0.0.1", {"ca"}, {"1.2"}, true},
      {"server", "127.0.0.1", {}, {"1.2", "1.3"}, false},  // the test CA is not a built-in anchor
      {"selfsigned", "127.0.0.1", {}, {"1.3"}, false},
      {"selfsigned", "127.0.0.1", {"selfsigned"}, {"1.3"}, true},
      {"expired", "127.0.0.1", {"ca"}, {"1.3"}, false},
      {"wrongname", "localhost", {"ca"}, {"1.3"}, false},
  };
  for (const auto& c : cases) {
    auto fake = LineFake::start(
        {{"tls", true}, {"cert", c.cert}, {"tls_versions", c.versions}, {"connections", {{{{"send", "* OK hi"}}}}}});
    auto got = run<std::string>([&]() -> asio::awaitable<std::string> {
      auto transport = co_await transport_connect(c.host, fake.port(), 5s);
      if (!transport) co_return transport.error().render();
      TlsTarget target{.host = c.host, .timeout = 5s};
      for (const auto& stem : c.custom) target.custom_ca_der.push_back(der(stem));
      auto upgraded = co_await transport_upgrade_tls(*transport, target);
      // A failed upgrade must leave the transport unconnected. If it did not, the prefix would
      // break the starts_with check below.
      if (!upgraded) co_return (transport->connected() ? "still connected: " : "") + upgraded.error().render();
      co_return outcome(co_await transport_read(*transport));
    });
    if (c.accepted)
      EXPECT_EQ(got, "* OK hi") << c.cert << " " << c.host;
    else
      EXPECT_TRUE(got.starts_with("protocol or network error: TLS handshake failed: ")) << c.cert << ": " << got;
  }
}

TEST(Transport, UpgradesAfterStartTlsDroppingWhatCameBeforeTheHandshake) {
  auto fake = LineFake::start({{"connections",
                                {{{{"send", "* OK plain"}},
                                  {{"read", 1}},
                                  {{"send", "A0002 OK begin\r\n* INJECTED"}},
                                  {{"starttls", true}},
                                  {{"send", "* OK secure"}},
                                  {{"read", 1}}}}}});
  auto texts = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto transport = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    out.push_back(outcome(co_await transport_read(*transport)));
    co_await transport_write(*transport, "A0002 STARTTLS");
    out.push_back(outcome(co_await transport_read(*transport)));
    // Confirms the premise of the test: the injected text arrived in plain and already sits in the
    // buffer when the upgrade starts.
    out.push_back(std::to_string(transport->buffered() > 0));
    TlsTarget target{.host = "127.0.0.1"};
    target.custom_ca_der.push_back(der("ca"));
    auto up = co_await transport_upgrade_tls(*transport, target);
    out.push_back(up ? "tls" : up.error().render());
    // Had the buffered bytes survived the upgrade, this read would return "* INJECTED" as if it
    // had come over TLS.
    out.push_back(outcome(co_await transport_read(*transport)));
    // A second upgrade only renews the buffer; nothing is sent.
    TlsTarget plain_target{.host = "127.0.0.1"};
    // This target lists no custom anchor, so a real second handshake would fail against the test
    // CA; success shows that none took place.
    auto again = co_await transport_upgrade_tls(*transport, plain_target);
    out.push_back(again && transport->state() == Transport::State::Tls && transport->buffered() == 0 ? "same"
                                                                                                     : "changed");
    co_await transport_write(*transport, "A0003 LOGOUT");
    // The connection moves out into the shutdown, and the transport left behind reports itself as
    // not connected.
    co_await transport_shutdown(transport->take_connection());
    out.push_back(transport->connected() ? "connected" : "closed");
    co_return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"* OK plain", "A0002 OK begin", "1", "tls", "* OK secure", "same",
                                             "closed"}));
  // The fake records on its own side, so its entries may lag behind the client; wait before
  // looking at them.
  fake.wait_for_entries(3);
  auto lines = fake.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0]["line"], "A0002 STARTTLS");
  EXPECT_EQ(lines[1]["line"], "A0003 LOGOUT");
  // The flag shows that LOGOUT travelled inside TLS, not over the plain socket.
  EXPECT_TRUE(lines[1]["tls"].get<bool>());
}

TEST(Transport, RejectsBadServerNamesAndBadCustomCertificates) {
  auto fake = LineFake::start({{"tls", true}, {"connections", {{{{"send", "* OK"}}}}}});
  auto texts = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto t1 = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    // The connect uses a valid address; only the name given to the upgrade is bad, so the failure
    // comes from the name check.
    TlsTarget bad_host{.host = "bad host!"};
    auto bad_name = co_await transport_upgrade_tls(*t1, bad_host);
    out.push_back(bad_name ? "ok" : bad_name.error().render());
    out.push_back(t1->connected() ? "connected" : "not connected");
    auto t2 = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    TlsTarget bad_anchor{.host = "127.0.0.1"};
    // Five bytes that do not parse as a certificate. The upgrade fails with a cryptographic error
    // instead of skipping the anchor.
    bad_anchor.custom_ca_der.push_back({0x30, 0x03, 1, 2, 3});
    auto bad_der = co_await transport_upgrade_tls(*t2, bad_anchor);
    out.push_back(bad_der ? "ok" : bad_der.error().render());
    co_return out;
  });
  EXPECT_TRUE(texts[0].starts_with("invalid data or format: Invalid TLS server name: ")) << texts[0];
  EXPECT_EQ(texts[1], "not connected");
  EXPECT_TRUE(texts[2].starts_with("cryptographic operation failed: Invalid custom CA certificate: ")) << texts[2];
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(Transport, WritesALargeLiteralWholeWithItsLineEnd) {
  auto fake = LineFake::start({{"tls", true}, {"connections", {{{{"send", "* OK"}}, {{"read", 1}}, {{"read", 1}}}}}});
  // 200,000 bytes do not fit one TLS record, which holds at most 16,384, so the write has to go on
  // through at least 13 of them.
  std::string literal(200'000, 'q');
  // A first byte unlike the rest makes a lost or shifted start visible in the comparison.
  literal[0] = 'S';
  auto ok = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto transport = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    TlsTarget target{.host = "127.0.0.1"};
    target.custom_ca_der.push_back(der("ca"));
    co_await transport_upgrade_tls(*transport, target);
    co_await transport_read(*transport);
    auto first = co_await transport_write(*transport, literal);
    auto second = co_await transport_write(*transport, "A1 NOOP");
    co_return first && second ? "ok" : "failed";
  });
  EXPECT_EQ(ok, "ok");
  fake.wait_for_entries(2);
  auto lines = fake.texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], literal);
  // Also checks the line end of the literal: without it both commands would merge into one line,
  // and a doubled one would put an empty line here.
  EXPECT_EQ(lines[1], "A1 NOOP");
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The server reads the command line and closes. The announced size 33554432 equals 32 << 20, the
// length of the literal that follows.
TEST(Transport, APeerThatClosesMidLiteralFailsTheWrite) {
  auto fake = LineFake::start({{"connections", {{{{"send", "* OK"}}, {{"read", 1}}, {{"close", true}}}}}});
  auto texts = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto transport = co_await transport_connect("127.0.0.1", fake.port(), 5s);
    co_await transport_read(*transport);
    co_await transport_write(*transport, "A0002 APPEND INBOX {33554432}");
    // The peer is gone after the command line; the literal cannot go whole.
    std::string literal(32 << 20, 'l');
    auto written = co_await transport_write(*transport, literal);
    out.push_back(written ? "written" : written.error().render());
    co_return out;
  });
  // The rest of the text depends on how the system reports the lost peer. The category matters: a
  // time-out would read "protocol or network error: " instead.
  EXPECT_TRUE(texts[0].starts_with("I/O error: ")) << texts[0];
}

}  // namespace
}  // namespace qx

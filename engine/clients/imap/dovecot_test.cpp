// The IMAP client against a real dovecot on loopback, with doveadm as the
// oracle of what the server holds.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/clients/imap/client.h"
#include "engine/common/text_util.h"
#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DovecotFixture;
using testing::HttpFake;
using testing::run;

// Leaving the test CA out (trust_test_ca = false) makes the client meet a certificate it has no
// anchor for, which is how the failed handshake is provoked. The other settings stay the same, so
// trust is the one difference between such a pair of calls.
ImapSettings settings_for(std::uint16_t port, ImapSecurity security, std::string user, std::string password,
                          bool trust_test_ca = true) {
  auto settings = ImapSettings::make("127.0.0.1", port, std::move(user), std::move(password), security);
  if (trust_test_ca) settings.custom_ca_der.push_back(testing::read_binary_file(testing::pki_dir() / "ca.der"));
  settings.timeout = 10s;
  return settings;
}

// Reduces a whole session to one string, "ok" or the rendered error, so that a test can compare or
// prefix-match it. The logout is attempted after a failed connect too, and its result is dropped:
// the text describes the connect alone.
std::string connect_and_logout(ImapSettings settings) {
  return run<std::string>([&]() -> asio::awaitable<std::string> {
    ImapSession session(settings);
    auto connected = co_await imap_connect(session);
    co_await imap_logout(session);
    co_return connected ? "ok" : connected.error().render();
  });
}

// APPEND with a synchronizing literal, as the migration sends it.
asio::awaitable<Result<std::string>> append(ImapSession& session, const std::string& mailbox, const std::string& message) {
  // Drawn once and used twice: the server ends its answer with the tag of the command, and
  // imap_read_response looks for that same one.
  std::string tag = session.next_tag();
  auto name = imap_quote(imap_utf7_encode(mailbox));
  if (!name) co_return fail(name.error());
  // The number in braces is the size of the literal in bytes, not characters. The message
  // "Subject: first\r\n\r\nbody\r\n" used below is announced as {24}.
  auto written = co_await transport_write(session.transport(), tag + " APPEND " + *name + " (\\Seen) {" +
                                                                     std::to_string(message.size()) + "}");
  if (!written) co_return fail(written.error());
  // With a synchronizing literal the server must answer "+" before the message bytes go out. A
  // refusal, such as a tagged NO for an unknown mailbox, arrives here instead and is returned
  // inside the protocol error.
  auto go_ahead = co_await transport_read(session.transport());
  if (!go_ahead) co_return fail(go_ahead.error());
  if (!go_ahead->starts_with("+")) co_return fail(EngineError::protocol("no continuation: " + *go_ahead));
  written = co_await transport_write(session.transport(), message);
  if (!written) co_return fail(written.error());
  auto answer = co_await imap_read_response(session, tag);
  if (!answer) co_return fail(answer.error());
  auto ok = imap_check_ok(answer->status, "APPEND", tag);
  if (!ok) co_return fail(ok.error());
  // An OK without an APPENDUID code still counts as success and gives an empty string, since a
  // server need not report the new UID.
  co_return parse_append_uid(answer->status).value_or("");
}

class Dovecot : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without dovecot reports
  // skipped tests rather than failures.
  void SetUp() override {
    if (!DovecotFixture::available()) GTEST_SKIP() << "dovecot is not installed";
  }
};

TEST_F(Dovecot, SignsInOverTlsAndStartTlsWithAQuotedPasswordSelectsAndAppends) {
  auto server = DovecotFixture::start();
  const std::string password = server.password("alice");
  // Both characters need a backslash in an IMAP quoted string. If the fixture's password lost
  // either one, the logins below would still pass but no longer exercise the escaping, hence the
  // hard stop.
  ASSERT_NE(password.find('"'), std::string::npos);
  ASSERT_NE(password.find('\\'), std::string::npos);

  EXPECT_EQ(connect_and_logout(settings_for(server.imap_port(), ImapSecurity::StartTls, "alice", password)), "ok");
  EXPECT_EQ(connect_and_logout(settings_for(server.imap_port(), ImapSecurity::Auto, "alice", password)), "ok");
  // The expected text includes the command tag, so sending one more or one fewer command ahead of
  // LOGIN changes it.
  auto wrong = connect_and_logout(settings_for(server.imaps_port(), ImapSecurity::Tls, "alice", "nope"));
  EXPECT_TRUE(wrong.starts_with("protocol or network error: IMAP command 'LOGIN' (A0002) failed: NO")) << wrong;
  // The server's certificate does not chain to a built-in anchor.
  auto untrusted = connect_and_logout(settings_for(server.imaps_port(), ImapSecurity::Tls, "alice", password, false));
  EXPECT_TRUE(untrusted.starts_with("protocol or network error: TLS handshake failed: ")) << untrusted;

  struct Outcome {
    MailboxStatus status;
    std::string uid;
    std::string error;
  };
  // The ASSERT macros expand to a plain return, which a coroutine may not contain. Failures
  // therefore leave through Outcome::error and are asserted once run is back.
  auto outcome = run<Outcome>([&]() -> asio::awaitable<Outcome> {
    Outcome out;
    ImapSession session(settings_for(server.imaps_port(), ImapSecurity::Tls, "alice", password));
    auto connected = co_await imap_connect(session);
    if (!connected) co_return Outcome{.error = connected.error().render()};
    std::string message = "Subject: first\r\n\r\nbody\r\n";
    // Two messages make the count differ from that of a single append, and uid ends up as the
    // second message's, the one fetched through doveadm below.
    for (int i = 0; i < 2; ++i) {
      auto uid = co_await append(session, "INBOX", message);
      if (!uid) co_return Outcome{.error = uid.error().render()};
      out.uid = *uid;
    }
    std::string tag = session.next_tag();
    co_await transport_write(session.transport(), tag + " SELECT INBOX");
    auto answer = co_await imap_read_response(session, tag);
    if (!answer) co_return Outcome{.error = answer.error().render()};
    out.status.name = "INBOX";
    // The counters come in the untagged lines ahead of the tagged answer; the mailbox name is not
    // taken from them and is set by hand.
    parse_select_counters(answer->untagged, out.status);
    co_await imap_logout(session);
    co_return out;
  });
  ASSERT_EQ(outcome.error, "");
  // What the client parsed from SELECT is held against the server's own figures. The substring
  // searches would accept messages=20 for messages=2, so the exact count is pinned separately.
  auto status = server.doveadm({"mailbox", "status", "-u", "alice", "messages recent unseen uidvalidity uidnext", "INBOX"});
  EXPECT_NE(status.find("messages=" + std::to_string(outcome.status.exists)), std::string::npos) << status;
  EXPECT_NE(status.find("uidvalidity=" + std::to_string(outcome.status.uid_validity)), std::string::npos) << status;
  EXPECT_NE(status.find("uidnext=" + std::to_string(outcome.status.uid_next)), std::string::npos) << status;
  EXPECT_EQ(outcome.status.exists, 2u);
  auto fetched = server.doveadm({"fetch", "-u", "alice", "uid hdr.subject", "mailbox", "INBOX", "uid", outcome.uid});
  EXPECT_NE(fetched.find("uid: " + outcome.uid), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("first"), std::string::npos) << fetched;
}

// Auto must treat a refused STARTTLS as the end of the attempt and not fall back to sending the
// password in the clear.
TEST_F(Dovecot, AutoRefusesToLogInWhenTheServerHasNoStartTls) {
  auto server = DovecotFixture::start({.tls = false});
  auto text = connect_and_logout(settings_for(server.imap_port(), ImapSecurity::Auto, "bob", server.password("bob")));
  EXPECT_TRUE(text.starts_with("protocol or network error: IMAP STARTTLS rejected: ")) << text;
  // None is the only mode that logs in on a plain connection.
  EXPECT_EQ(connect_and_logout(settings_for(server.imap_port(), ImapSecurity::None, "bob", server.password("bob"))), "ok");
  // The log is examined after the server has stopped, when both sessions are over.
  server.stop();
  auto log = server.log();
  std::size_t logins = 0;
  // Stepping one character past each hit lets the search move on; without it the same line would
  // be found forever. A count of one means that the Auto attempt never got as far as a login.
  for (std::size_t at = 0; (at = log.find("Login: user=<bob>", at)) != std::string::npos; ++at) ++logins;
  EXPECT_EQ(logins, 1u) << log;
}

TEST_F(Dovecot, XOAuth2TokenIsCheckedByTheIntrospectionEndpoint) {
  auto introspection = HttpFake::start(
      {{"routes", {{{"method", "POST"}, {"path", "/introspect"}, {"responses", {{{"json", {{"active", true}, {"username", "alice"}}}}}}}}}},
      {.tls = false});
  auto server = DovecotFixture::start({.oauth2_url = introspection.base_url() + "/introspect"});
  // The password is empty, so the sign-in has to rest on the token provider set next.
  auto settings = settings_for(server.imaps_port(), ImapSecurity::Tls, "alice", "");
  settings.token_provider = std::make_shared<StaticTokenProvider>("token-for-alice");
  EXPECT_EQ(connect_and_logout(settings), "ok");
  // The fake answers "active" whatever it is sent, so "ok" alone does not show which token was
  // checked. The recorded request body does.
  auto seen = introspection.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(std::string(seen[0]["body"]).find("token-for-alice"), std::string::npos);
}

// Covers plain ASCII, the escape character itself ("A&B" becomes "A&-B"), a separator between
// encoded runs, and a character beyond the 16-bit range, which modified UTF-7 writes as a
// surrogate pair.
TEST_F(Dovecot, ModifiedUtf7AgreesWithDoveadm) {
  auto server = DovecotFixture::start();
  for (std::string name : {"INBOX", "Entw\xc3\xbcrfe", "A&B", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe5\x8f\xb0",
                           "\xf0\x9f\x98\x80 smile", "caf\xc3\xa9 & cr\xc3\xa8me"}) {
    // doveadm's output is trimmed before the comparison because it ends in a newline.
    std::string oracle(trim_text(server.doveadm({"mailbox", "mutf7", name})));
    EXPECT_EQ(imap_utf7_encode(name), oracle) << name;
  }
}

}  // namespace
}  // namespace qx

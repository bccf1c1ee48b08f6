#include "engine/clients/imap/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "engine/common/base64.h"
#include "engine/common/text_util.h"
#include "engine/clients/testing/client_test_support.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LineFake;
using testing::run;

class RecordingTokenProvider final : public TokenProvider {
 public:
  asio::awaitable<Result<std::string>> get_token(bool force_refresh) override {
    forced.push_back(force_refresh);
    co_return force_refresh ? std::string("fresh-token") : std::string("old-token");
  }
  std::vector<bool> forced;
};

ImapSettings settings_for(const LineFake& fake, ImapSecurity security, std::string user = "user name",
                          std::string password = "pa\"ss\\word") {
  auto settings = ImapSettings::make("127.0.0.1", fake.port(), std::move(user), std::move(password), security);
  settings.custom_ca_der.push_back(testing::read_binary_file(testing::pki_dir() / "ca.der"));
  settings.timeout = 5s;
  return settings;
}

std::string connect_once(ImapSettings settings) {
  return run<std::string>([&]() -> asio::awaitable<std::string> {
    ImapSession session(settings);
    auto connected = co_await imap_connect(session);
    std::string out = connected ? "ok" : connected.error().render();
    co_await imap_logout(session);
    co_return out;
  });
}

TEST(ImapConnect, SecurityModesAndStartTlsRefusals) {
  json login_ok = {{"reply", "OK LOGIN done"}};
  struct Case {
    ImapSecurity security;
    json steps;
    std::string expected;
    std::vector<std::string> lines_seen;  // what reached the server, in order
  };
  std::vector<Case> cases = {
      {ImapSecurity::None, {{{"send", "* ok hello"}}, login_ok}, "ok",
       {R"(A0002 LOGIN "user name" "pa\"ss\\word")", "A0003 LOGOUT"}},
      {ImapSecurity::StartTls,
       {{{"send", "* OK hello"}}, {{"reply", "OK go"}}, {{"starttls", true}}, login_ok},
       "ok",
       {"A0002 STARTTLS", R"(A0003 LOGIN "user name" "pa\"ss\\word")", "A0004 LOGOUT"}},
      {ImapSecurity::Auto,
       {{{"send", "* OK hello"}}, {{"reply", "OK go"}}, {{"starttls", true}}, login_ok},
       "ok",
       {"A0002 STARTTLS", R"(A0003 LOGIN "user name" "pa\"ss\\word")", "A0004 LOGOUT"}},
      // A refused STARTTLS never leads to a plain LOGIN, in either mode.
      {ImapSecurity::Auto, {{{"send", "* OK hello"}}, {{"reply", "BAD no tls here"}}},
       "protocol or network error: IMAP STARTTLS rejected: BAD no tls here", {"A0002 STARTTLS", "A0003 LOGOUT"}},
      {ImapSecurity::StartTls, {{{"send", "* OK hello"}}, {{"reply", "BAD no tls here"}}},
       "protocol or network error: IMAP STARTTLS rejected: BAD no tls here", {"A0002 STARTTLS", "A0003 LOGOUT"}},
      {ImapSecurity::Auto, {{{"send", "* OK hello"}}, {{"read", 1}}, {{"close", true}}},
       "protocol or network error: IMAP STARTTLS rejected: I/O error: Server closed the connection unexpectedly.",
       {"A0002 STARTTLS"}},
      {ImapSecurity::None, {{{"send", "* PREAUTH welcome"}}},
       "protocol or network error: IMAP server greeting rejected: * PREAUTH welcome", {"A0002 LOGOUT"}},
      {ImapSecurity::None, {{{"send", "* BYE busy"}}}, "protocol or network error: IMAP server greeting rejected: * BYE busy",
       {"A0002 LOGOUT"}},
      {ImapSecurity::None, {{{"send", "* OK"}}, {{"reply", "NO [AUTHENTICATIONFAILED] Authentication failed."}}},
       "protocol or network error: IMAP command 'LOGIN' (A0002) failed: NO [AUTHENTICATIONFAILED] Authentication "
       "failed.",
       {R"(A0002 LOGIN "user name" "pa\"ss\\word")", "A0003 LOGOUT"}},
  };
  for (const auto& c : cases) {
    auto fake = LineFake::start({{"connections", {c.steps}}});
    EXPECT_EQ(connect_once(settings_for(fake, c.security)), c.expected);
    fake.wait_for_entries(c.lines_seen.size());
    EXPECT_EQ(fake.texts(), c.lines_seen) << c.expected;
    auto lines = fake.lines();
    for (const auto& line : lines) {
      if (std::string(line["line"]).find("LOGIN \"") != std::string::npos && c.security != ImapSecurity::None) {
        EXPECT_TRUE(line["tls"].get<bool>()) << "credentials sent in the clear";
      }
    }
  }
}

TEST(ImapConnect, ImplicitTlsEmptyUserReconnectsAndRefusedCredentials) {
  // Implicit TLS, no user: the session is secured but nothing is sent.
  auto tls = LineFake::start({{"tls", true}, {"connections", {{{{"send", "* OK secure"}}}}}});
  auto texts = run<std::vector<std::string>>([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    ImapSession session(settings_for(tls, ImapSecurity::Tls, ""));
    auto first = co_await imap_connect(session);
    out.push_back(first ? "ok" : first.error().render());
    out.push_back(session.transport().state() == Transport::State::Tls ? "tls" : "plain");
    auto second = co_await imap_connect(session);  // sends nothing
    out.push_back(second ? "ok" : second.error().render());
    co_await imap_logout(session);
    out.push_back(session.transport().connected() ? "connected" : "closed");
    co_await imap_logout(session);  // nothing to do
    auto third = co_await imap_connect(session);  // a new connection
    out.push_back(third ? "ok" : third.error().render());
    out.push_back(session.next_tag());
    co_await imap_logout(session);
    co_return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "tls", "ok", "closed", "ok", "A0003"}));
  tls.wait_for_entries(2);
  EXPECT_EQ(tls.texts(), (std::vector<std::string>{"A0002 LOGOUT", "A0004 LOGOUT"}));

  // CR, LF or NUL in a credential: refused before any connection.
  auto never = LineFake::start({{"connections", {{{{"send", "* OK"}}}}}});
  for (std::string password : {std::string("a\r\nA1 LOGOUT"), std::string("nul\0x", 5)}) {
    auto text = connect_once(settings_for(never, ImapSecurity::None, "u", password));
    EXPECT_TRUE(text.starts_with(EngineError::prefix(ErrorKind::InvalidArgument))) << text;
  }
  auto blank_host = ImapSettings::make("  ", 0, "u", "p", ImapSecurity::Auto);
  EXPECT_EQ(connect_once(blank_host), "invalid operation: Host name must be specified before connecting.");
  never.stop();
  EXPECT_TRUE(never.lines().empty());
}

TEST(ImapConnect, XOAuth2AnswersTheChallengeAndRetriesOnceWithAFreshToken) {
  auto fake = LineFake::start({{"connections",
                                {{{{"send", "* OK"}},
                                  {{"read", 1}},
                                  {{"send", "+ eyJzdGF0dXMiOiI0MDAifQ=="}},
                                  {{"read", 1}},
                                  {{"send", "A0002 NO [AUTHENTICATIONFAILED] bad token"}},
                                  {{"read", 1}},
                                  {{"send", "+ eyJzdGF0dXMiOiI0MDAifQ=="}},
                                  {{"read", 1}},
                                  {{"send", "a0003 NO [AUTHENTICATIONFAILED] still bad"}}}}}});
  auto provider = std::make_shared<RecordingTokenProvider>();
  auto settings = settings_for(fake, ImapSecurity::None, "me@example.com", "");
  settings.token_provider = provider;
  EXPECT_EQ(connect_once(settings),
            "protocol or network error: IMAP command 'AUTHENTICATE XOAUTH2' (A0003) failed: NO "
            "[AUTHENTICATIONFAILED] still bad");
  EXPECT_EQ(provider->forced, (std::vector<bool>{false, true}));
  fake.wait_for_entries(4);
  auto lines = fake.texts();
  ASSERT_GE(lines.size(), 4u);
  auto decode = [](const std::string& line) {
    auto bytes = base64_decode(line.substr(line.rfind(' ') + 1)).value();
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_TRUE(lines[0].starts_with("A0002 AUTHENTICATE XOAUTH2 "));
  EXPECT_EQ(decode(lines[0]), "user=me@example.com\x01" "auth=Bearer old-token\x01\x01");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(decode(lines[2]), "user=me@example.com\x01" "auth=Bearer fresh-token\x01\x01");
  EXPECT_EQ(lines[3], "");

  settings.user = "me\x01you";
  EXPECT_TRUE(connect_once(settings).starts_with(EngineError::prefix(ErrorKind::InvalidArgument)));
}

// A provider whose token request hangs (a refresh behind a stalled token
// endpoint) and then answers.
class StalledTokenProvider final : public TokenProvider {
 public:
  asio::awaitable<Result<std::string>> get_token(bool) override {
    asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
    co_await wait.async_wait(asio::use_awaitable);
    ++answered;
    co_return std::string("late-token");
  }
  std::atomic<int> answered{0};
};

enum class StallAt { Connect, Select, AppendContinuation, FetchLiteral };

struct StallCase {
  std::string name;
  json script;
  ImapSecurity security;
  StallAt at;
  bool stalled_token = false;
};

struct StallOutcome {
  std::string error;           // what the stalled call ended with
  std::chrono::milliseconds took{};  // from the start of the call
  std::string later;           // a read (or a new connection) after the cancel
  bool closed_by_cancel = false;
  bool connected_after_logout = true;
};

// Connects (and sends one command) while the server stalls; the signal is
// raised 200 ms in.
StallOutcome run_stalled(const StallCase& c, LineFake& fake, std::shared_ptr<TokenProvider> provider) {
  return run<StallOutcome>([&](asio::any_io_executor executor) -> asio::awaitable<StallOutcome> {
    auto settings = settings_for(fake, c.security, c.stalled_token ? "me@example.com" : "user");
    if (c.stalled_token) {
      settings.password.clear();
      settings.token_provider = provider;
    }
    settings.timeout = 30s;  // far beyond the test: only the signal can end the wait
    AbortSignal abort;
    settings.abort = abort;
    ImapSession session(settings);
    asio::steady_timer raise(executor, 200ms);
    raise.async_wait([abort](const boost::system::error_code&) { abort.abort(); });

    StallOutcome out;
    auto started = std::chrono::steady_clock::now();
    Result<void> ended = co_await imap_connect(session);
    if (ended && c.at != StallAt::Connect) {
      std::string tag = session.next_tag();
      if (c.at == StallAt::Select) {
        co_await transport_write(session.transport(), tag + " SELECT INBOX");
        auto response = co_await imap_read_response(session, tag);
        if (!response) ended = fail(response.error());
      } else if (c.at == StallAt::AppendContinuation) {
        co_await transport_write(session.transport(), tag + " APPEND INBOX {5}");
        auto plus = co_await transport_read(session.transport());
        if (!plus) ended = fail(plus.error());
      } else {
        co_await transport_write(session.transport(), tag + " UID FETCH 1 (BODY[])");
        auto response = co_await imap_read_response(session, tag);
        if (!response) ended = fail(response.error());
      }
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    out.error = ended ? "no error" : ended.error().render();
    // The fake wakes up to a connection the cancel closed (before any
    // logout could close it); it says so, waited for up to a minute.
    if (auto closed = fake.next_notice("CLOSED", 60s)) out.closed_by_cancel = closed->ends_with("Error>");
    // A failed handshake leaves the session unconnected: then connecting
    // again is what must fail.
    if (session.transport().connected()) {
      auto later = co_await imap_read_response(session, "A9999");
      out.later = later ? "read" : later.error().render();
    } else {
      auto later = co_await imap_connect(session);
      out.later = later ? "connected" : later.error().render();
    }
    co_await imap_logout(session);
    out.connected_after_logout = session.transport().connected();
    co_return out;
  });
}

TEST(ImapAbort, CancelDuringAStalledReplyEndsAtOnceAndClosesTheSocket) {
  json greet = {{"send", "* OK hello"}};
  json stall = {{"sleep_ms", 1000}};
  json login = {{"reply", "OK LOGIN done"}};
  std::vector<StallCase> cases = {
      {"no greeting", {{"connections", {{stall}}}}, ImapSecurity::None, StallAt::Connect},
      {"no TLS handshake", {{"connections", {{stall}}}}, ImapSecurity::Tls, StallAt::Connect},
      {"no LOGIN answer after STARTTLS",
       {{"connections", {{greet, {{"reply", "OK go"}}, {{"starttls", true}}, {{"read", 1}}, stall}}}},
       ImapSecurity::StartTls, StallAt::Connect},
      {"token request hangs", {{"connections", {{greet, stall}}}}, ImapSecurity::None, StallAt::Connect, true},
      {"no SELECT answer", {{"tls", true}, {"connections", {{greet, login, {{"read", 1}}, stall}}}},
       ImapSecurity::Tls, StallAt::Select},
      {"no APPEND continuation", {{"connections", {{greet, login, {{"read", 1}}, stall}}}}, ImapSecurity::None,
       StallAt::AppendContinuation},
      {"FETCH literal cut short",
       {{"tls", true},
        {"connections",
         {{greet, login, {{"read", 1}}, {{"send", "* 1 FETCH (UID 1 BODY[] {100}\r\nFrom: a"}, {"raw", true}}, stall}}}},
       ImapSecurity::Tls, StallAt::FetchLiteral},
  };
  // The cases run side by side: each fake sleeps for seconds before it can
  // notice that the client went away.
  std::vector<LineFake> fakes;
  std::vector<std::shared_ptr<StalledTokenProvider>> providers;
  for (const auto& c : cases) {
    json script = c.script;
    script["notify"] = true;
    fakes.push_back(LineFake::start(script));
    providers.push_back(std::make_shared<StalledTokenProvider>());
  }
  std::vector<StallOutcome> outcomes(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = run_stalled(cases[i], fakes[i], providers[i]); });
  for (auto& thread : threads) thread.join();

  const std::string cancelled = transport_cancelled().render();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& out = outcomes[i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(out.error, cancelled);
    // Raised 200 ms after the start, wherever the call then is (still
    // connecting on a slow machine, or waiting on the stalled fake): the
    // answer is the cancel either way. The fake never answers and the
    // time-out is 30 s, so ending within half of it is ending at the cancel,
    // with room for a loaded machine.
    EXPECT_LT(out.took, 15s);
    EXPECT_EQ(out.later, cancelled);  // and so is every later call
    EXPECT_FALSE(out.connected_after_logout);
    EXPECT_TRUE(out.closed_by_cancel);
    // No LOGOUT after the cancel.
    for (const auto& text : fakes[i].texts()) EXPECT_EQ(text.find("LOGOUT"), std::string::npos) << text;
  }
  // The hung token request ran on to its end for whoever else shares it.
  EXPECT_EQ(providers[3]->answered.load(), 1);
}

TEST(ImapResponses, ReadResponseAndCheckOk) {
  auto fake = LineFake::start({{"connections",
                                {{{{"send", "* OK"}},
                                  {{"read", 1}},
                                  {{"send", "* 3 EXISTS\r\n+ go ahead\r\n* FLAGS ()\r\na0002 ok  [READ-WRITE] done  "}}}}}});
  auto response = run<Result<ImapResponse>>([&]() -> asio::awaitable<Result<ImapResponse>> {
    ImapSession session(settings_for(fake, ImapSecurity::None, ""));
    auto connected = co_await imap_connect(session);
    if (!connected) co_return fail(connected.error());
    std::string tag = session.next_tag();
    co_await transport_write(session.transport(), tag + " SELECT INBOX");
    co_return co_await imap_read_response(session, tag);
  });
  ASSERT_TRUE(response) << response.error().render();
  EXPECT_EQ(response->untagged, (std::vector<std::string>{"* 3 EXISTS", "+ go ahead", "* FLAGS ()"}));
  EXPECT_EQ(response->status, "ok  [READ-WRITE] done");
  EXPECT_TRUE(imap_check_ok(response->status, "SELECT", "A0002"));
  EXPECT_TRUE(imap_check_ok("OKAY", "X", "A1"));
  EXPECT_EQ(imap_check_ok("NO", "CREATE", "A0007").error().detail(), "IMAP command 'CREATE' (A0007) failed: NO");
  EXPECT_EQ(imap_check_ok("O", "CREATE", "A0007").error().kind(), ErrorKind::Protocol);
}

TEST(ImapResponses, SelectCountersReadOnlyAndAppendUid) {
  MailboxStatus status;
  parse_select_counters({"* FLAGS (\\Answered \\Seen)", "* 17 EXISTS", "* 2 recent", "* OK [UNSEEN 0012] first",
                         "* OK [UIDVALIDITY 1700000000] ok", "* OK [uidnext 18] next", "* 18 EXISTS",
                         "* 99999999999999999999 RECENT"},
                        status);
  EXPECT_EQ(status.exists, 18u);
  EXPECT_EQ(status.recent, 2u);  // the number above 64 bits left it alone
  EXPECT_EQ(status.unseen, 12u);
  EXPECT_EQ(status.uid_validity, 1700000000u);
  EXPECT_EQ(status.uid_next, 18u);
  MailboxStatus none;
  parse_select_counters({"* 1 EXISTS"}, none);
  EXPECT_EQ(none.unseen, 0u);

  EXPECT_TRUE(parse_select_response("OK [READ-ONLY] EXAMINE completed"));
  EXPECT_FALSE(parse_select_response("OK [read-only] EXAMINE completed"));
  EXPECT_TRUE(parse_select_response(ascii_uppercase("OK [read-only] EXAMINE completed")));
  EXPECT_EQ(parse_append_uid("OK [APPENDUID 38505 3955] APPEND completed"), "3955");
  EXPECT_EQ(parse_append_uid("ok [appenduid 1 0042]"), "0042");
  EXPECT_EQ(parse_append_uid("OK APPEND completed"), std::nullopt);
  EXPECT_EQ(regex_capture_number("x 12 y", R"((\d+))"), 12u);
  EXPECT_EQ(regex_capture_number("x y", R"((\d+))"), std::nullopt);
}

TEST(ImapText, QuotingTagsFlagsAndPorts) {
  EXPECT_EQ(imap_quote(R"(a"b\c d)").value(), R"("a\"b\\c d")");
  EXPECT_FALSE(imap_quote("a\nb"));
  EXPECT_EQ(imap_flag_list({}), "()");
  EXPECT_EQ(imap_flag_list({"B", "A"}), "(A B)");
  EXPECT_EQ(effective_imap_port(ImapSettings::make("h", 0, "", "", ImapSecurity::Tls)), 993);
  EXPECT_EQ(effective_imap_port(ImapSettings::make("h", 0, "", "", ImapSecurity::Auto)), 143);
  EXPECT_EQ(effective_imap_port(ImapSettings::make("h", 0, "", "", ImapSecurity::StartTls)), 143);
  EXPECT_EQ(effective_imap_port(ImapSettings::make("h", 1143, "", "", ImapSecurity::Tls)), 1143);
  ImapSession session(ImapSettings::make("h", 0, "", "", ImapSecurity::None));
  EXPECT_EQ(session.next_tag(), "A0002");
  for (int i = 0; i < 9997; ++i) session.next_tag();
  EXPECT_EQ(session.next_tag(), "A10000");
}

TEST(ImapText, ModifiedUtf7RoundTripsAndRefusesMalformedNames) {
  std::vector<std::pair<std::string, std::string>> table = {
      {"INBOX", "INBOX"},
      {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "&ZeVnLIqe-"},
      {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"\xf0\x9f\x98\x80 smile", "&2D3eAA- smile"},
  };
  for (const auto& [utf8, encoded] : table) {
    EXPECT_EQ(imap_utf7_encode(utf8), encoded);
    EXPECT_EQ(imap_utf7_decode(encoded).value_or("ERR"), utf8);
  }
  for (std::string bad : {"&Jjo", "&Jjo!-", "&AGE-", "&2D3-", "caf\xc3\xa9"}) EXPECT_FALSE(imap_utf7_decode(bad)) << bad;
}

}  // namespace
}  // namespace qx

// What the reader of IMAP answers does with servers that misbehave: an
// answer is bounded in bytes (a literal announced too large is refused
// before a byte of it is read), in lines and in time (a server that drips
// short lines cannot hold a command), another command's tag and a BYE are
// named, and a server's text reaches an error as one clean line.
#include <gtest/gtest.h>

#include "engine/clients/imap/client.h"
#include "engine/clients/testing/client_test_support.h"
#include "engine/common/base64.h"
#include "tests/fixtures/services/service_fake.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::LineFake;
using testing::run;

struct Outcome {
  std::string text;  // "ok: <status>", "ready", or the error
  // Stays false when connecting itself fails, as ask then returns early.
  bool connected_after = false;
};

// Which of the two readers takes the answer: imap_read_response or imap_read_continuation.
enum class Read { Response, Continuation };

// Runs one session against the fake: connect, send a single command, read its answer with the
// chosen reader, log out. With no security and an empty user, imap_connect stops after the
// greeting and uses up no tag, so the command carries the tag A0002 that the scripts answer.
Outcome ask(const LineFake& fake, const std::string& command, Read read) {
  return run<Outcome>([&]() -> asio::awaitable<Outcome> {
    auto settings = ImapSettings::make("127.0.0.1", fake.port(), "", "", ImapSecurity::None);
    settings.timeout = 5s;
    // At one line per 20 ms a drip gets about 20 lines in before 400 ms are over, far below the
    // 1000 lines allowed, so the deadline ends it and not a bound.
    settings.response_timeout = 400ms;
    // 65536 bytes over 1000 lines is about 65 bytes a line: shorter lines reach the line bound
    // first, longer ones the byte bound.
    settings.max_response_bytes = 64 << 10;
    settings.max_response_lines = 1000;
    ImapSession session(settings);
    Outcome out;
    auto connected = co_await imap_connect(session);
    if (!connected) {
      out.text = connected.error().render();
      co_return out;
    }
    const std::string tag = session.next_tag();
    co_await transport_write(session.transport(), tag + " " + command);
    if (read == Read::Response) {
      auto answer = co_await imap_read_response(session, tag);
      out.text = answer ? "ok: " + answer->status : answer.error().render();
    } else {
      auto answer = co_await imap_read_continuation(session, tag);
      out.text = !answer ? answer.error().render() : answer->ready ? "ready" : "refused: " + answer->status;
    }
    // Read before the logout, which closes the connection in either case.
    out.connected_after = session.transport().connected();
    co_await imap_logout(session);
    co_return out;
  });
}

// A script of one connection: the greeting, then the fake's IMAP store with the given faults.
json store_with(json faults) {
  return {{"connections", {{{{"send", "* OK ready"}}, {{"imap_store", {{"faults", std::move(faults)}}}}}}}};
}

TEST(ImapAnswerBounds, FloodsDripsWrongTagsAndByeEndTheAnswerWithTheirName) {
  const json greet = {{"send", "* OK ready"}};
  struct Case {
    std::string name;
    json script;
    std::string command;
    Read read;
    std::string expected;  // the whole text, or a part of an error
    // Also picks the comparison: the exact text when true, a part of it when false.
    bool in_step;          // the connection is still usable afterwards
  };
  // The literal case announces {12}, just the length of "Z1 OK inside", so the whole line is data
  // and the A0002 line after it is the status.
  const std::vector<Case> cases = {
      {"literal announced far beyond the bound", store_with({{"flood", {{"on", "SELECT"}, {"announce", 2000000000}}}}),
       "SELECT INBOX", Read::Response, "the server sent too much", false},
      {"endless short untagged lines", store_with({{"flood", {{"on", "SELECT"}, {"announce", 0}}}}), "SELECT INBOX",
       Read::Response, "the server sent too much", false},
      {"short lines dripped past the answer's deadline",
       store_with({{"drip", {{"on", "SELECT"}, {"interval_ms", 20}}}}), "SELECT INBOX", Read::Response,
       "IMAP answer timed out: the server sent no complete answer within 0.4 s", false},
      {"continuation awaited while lines drip", store_with({{"drip", {{"on", "APPEND"}, {"interval_ms", 20}}}}),
       "APPEND INBOX {5}", Read::Continuation, "IMAP answer timed out", false},
      {"another command's tag", {{"connections", {{greet, {{"read", 1}}, {{"send", "* 1 EXISTS\r\nZ9999 OK done"}}}}}},
       "SELECT INBOX", Read::Response, "IMAP server answered another command: Z9999 OK done", false},
      {"BYE and a close", {{"connections", {{greet, {{"read", 1}}, {{"send", "* BYE shutting\x01 down"}}, {{"close", true}}}}}},
       "SELECT INBOX", Read::Response, "IMAP server closed the connection: BYE shutting down", false},
      // A literal's data is not taken for a status, whatever it holds.
      {"literal holding a tag-like line",
       {{"connections",
         {{greet, {{"read", 1}}, {{"send", "* LIST () \"/\" {12}\r\nZ1 OK inside\r\nA0002 OK listed"}}}}}},
       "LIST \"\" *", Read::Response, "ok: OK listed", true},
      {"continuation after untagged lines",
       {{"connections", {{greet, {{"read", 1}}, {{"send", "* 2 EXISTS\r\n+ go"}}}}}}, "APPEND INBOX {5}",
       Read::Continuation, "ready", true},
      {"tagged refusal instead of the continuation",
       {{"connections", {{greet, {{"read", 1}}, {{"send", "A0002 NO [OVERQUOTA] Quota exceeded"}}}}}},
       "APPEND INBOX {5}", Read::Continuation, "refused: NO [OVERQUOTA] Quota exceeded", true},
  };
  std::vector<LineFake> fakes;
  // Each case has a fake of its own at the same index, so a connection broken by one case cannot
  // disturb the next.
  for (const Case& c : cases) fakes.push_back(LineFake::start(c.script));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Outcome out = ask(fakes[i], c.command, c.read);
    if (c.in_step) EXPECT_EQ(out.text, c.expected);
    else EXPECT_NE(out.text.find(c.expected), std::string::npos) << out.text;
    EXPECT_EQ(out.connected_after, c.in_step) << "a connection out of step is closed";
    // The \x01 in the BYE text must be gone from the error.
    for (char ch : out.text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << out.text;
  }
}

TEST(ImapAnswerBounds, ServerTextsInErrorsAreOneCleanLine) {
  // A greeting of garbage, NUL and other control bytes, 433 bytes long.
  std::string greeting = "* NO ";
  // The length 10 is given because the literal holds a NUL. Seven of its bytes and a letter make 8
  // a round, so 55 rounds and the 5 bytes of "* NO " come to 445.
  for (int i = 0; i < 55; ++i) greeting += std::string("\x01junk\0\x1b[2J", 10).substr(0, 7) + char('a' + i % 26);
  // Cuts the 445 bytes down to 433; the fill character is not needed.
  greeting.resize(433, 'x');
  // Base64 carries the NUL and control bytes through the JSON script unchanged.
  const std::string encoded =
      base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size()));
  auto fake = LineFake::start({{"connections", {{{{"base64", encoded}}}}}});
  // The greeting is refused inside imap_connect, so NOOP is not sent.
  const Outcome out = ask(fake, "NOOP", Read::Response);
  const std::string prefix = "protocol or network error: IMAP server greeting rejected: * NO junk";
  EXPECT_EQ(out.text.rfind(prefix, 0), 0u) << out.text;
  // The server's part of the error may take 300 bytes at most, the closing "..." included.
  EXPECT_LE(out.text.size(), std::string("protocol or network error: IMAP server greeting rejected: ").size() + 300);
  EXPECT_TRUE(out.text.ends_with("...")) << out.text;
  for (char ch : out.text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << out.text;

  // No connection is needed here. The CR LF would put a forged status on a line of its own; it
  // must become a single blank, and the trailing 0x7F must vanish.
  EXPECT_EQ(imap_check_ok("NO [CANNOT]\r\nA9 OK forged\x7f", "CREATE x", "A0003").error().detail(),
            "IMAP command 'CREATE x' (A0003) failed: NO [CANNOT] A9 OK forged");
}

}  // namespace
}  // namespace qx

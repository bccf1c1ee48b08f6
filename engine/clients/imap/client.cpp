/*
 * Speaks the client side of IMAP over a session's transport, and converts the mailbox names, flag
 * lists and status codes that go with it. imap_connect comes first: it opens the transport,
 * secures it and logs in. A command is then a fresh tag from next_tag, a write, and a read with
 * that same tag. The readers pull lines through an AnswerReader, which holds the deadline and the
 * bounds of one answer and closes the transport once command and answer no longer match. The name
 * codec and the status parsers need no session.
 */
#include "engine/clients/imap/client.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdio>
#include <utility>

#include "engine/clients/runtime/abortable.h"
#include "engine/common/base64.h"
#include "engine/common/text_util.h"

namespace qx {
namespace {

// The length 3 keeps the NUL in the searched set; without it the literal would end there and NUL
// would pass.
bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool starts_with_ok(std::string_view status) {
  return status.size() >= 2 && (status[0] == 'O' || status[0] == 'o') && (status[1] == 'K' || status[1] == 'k');
}

std::string trim_ascii(std::string_view text) { return std::string(trim_text(text)); }

}  // namespace

// A port of 0 is kept as it is and resolved later by effective_imap_port.
ImapSettings ImapSettings::make(std::string host, std::uint16_t port, std::string user, std::string password,
                                ImapSecurity security) {
  ImapSettings settings;
  settings.host = std::move(host);
  settings.port = port;
  settings.user = std::move(user);
  settings.password = std::move(password);
  settings.security = security;
  return settings;
}

// Auto without a port gets 143, so imap_connect then takes the STARTTLS way and not TLS from the
// first byte.
std::uint16_t effective_imap_port(const ImapSettings& settings) {
  if (settings.port != 0) return settings.port;
  return settings.security == ImapSecurity::Tls ? 993 : 143;
}

std::string ImapSession::next_tag() {
  // fetch_add returns the old value, hence the + 1. Relaxed order is enough, since the tags need
  // to be distinct and order no other memory.
  std::uint32_t number = tag_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  char text[16];
  // Four digits are a minimum width: 7 gives A0007 and 12345 gives A12345. The largest 32-bit
  // number takes 12 bytes with the A and the final NUL, which fits.
  std::snprintf(text, sizeof text, "A%04u", number);
  return text;
}

// The command is quoted in the error as given, so pass its name and not the line sent: the login
// code here passes "LOGIN", which keeps the password out of the error.
Result<void> imap_check_ok(std::string_view status, std::string_view command, std::string_view tag) {
  if (starts_with_ok(status)) return {};
  return fail(EngineError::protocol("IMAP command '" + std::string(command) + "' (" + std::string(tag) +
                                    ") failed: " + one_line_text(status)));
}

Result<std::string> imap_quote(std::string_view text) {
  // A line break would end the command line, and the server would read the rest as a new command.
  if (has_line_break_or_nul(text))
    return fail(EngineError::invalid_argument("IMAP quoted strings cannot carry CR, LF or NUL"));
  std::string out = "\"";
  for (char c : text) {
    // The two characters with a meaning inside quotes get a backslash: a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

bool is_tag_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A tag of letters and digits, a blank and OK, NO or BAD: a tagged status.
bool looks_tagged(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && is_tag_char(line[n])) ++n;
  // Untagged lines begin with '*', which is no tag character, so n stays 0 and they are not taken
  // for a status.
  if (n == 0 || n >= line.size() || line[n] != ' ') return false;
  const std::string_view word = line.substr(n + 1);
  return ascii_istarts_with(word, "OK") || ascii_istarts_with(word, "NO") || ascii_istarts_with(word, "BAD");
}

// The size of the literal a line announces at its end ("{n}" or "{n+}").
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // For "x {12}" the size is 6 and open is 2, so two characters from index 3 are taken: "12". The
  // line ends in '}', so open is at most size - 2 and the length cannot wrap.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Above this limit another digit could overflow. The result sticks at the largest value, which
    // untagged() refuses, where a wrapped one might look small and pass.
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// Whole seconds print without a decimal: 5000 ms is "5 s", 400 ms is "0.4 s".
std::string seconds_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// The lines of one answer, within the session's deadline and bounds. An
// error it hands out after the connection went out of step has closed the
// connection already.
class AnswerReader {
 public:
  // The deadline is set once, here, and covers the whole answer, so make a new reader per command,
  // close to its write. The blank in the prefix keeps the tag A0001 from matching a line that
  // begins with A00010. The session is held by reference and must outlive the reader.
  AnswerReader(ImapSession& session, std::string_view tag)
      : session_(session),
        prefix_(std::string(tag) + " "),
        deadline_(std::chrono::steady_clock::now() + session.settings().response_timeout) {}

  // While literal data is due, a line is no status even if it begins with the tag. literal_left_
  // comes from the earlier lines, so ask this before passing the line to untagged().
  bool is_tagged(std::string_view line) const { return literal_left_ == 0 && ascii_istarts_with(line, prefix_); }
  // Call it for a line that is_tagged accepted; on one shorter than the prefix, substr would
  // throw.
  std::string status_of(std::string_view line) const { return trim_ascii(line.substr(prefix_.size())); }

  // The next line of the answer.
  asio::awaitable<Result<std::string>> next() {
    const auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return co_await out_of_step(answer_timed_out());
    // Each read waits for the shorter of the time left and the socket timeout, and this remembers
    // which it was, so that a timeout below gets the right name.
    const bool answer_limit = left < session_.transport().io_timeout();
    auto line = co_await transport_read(session_.transport(), answer_limit ? left : session_.transport().io_timeout());
    if (!line) {
      // Matches the transport's error by its wording: if that text changes, the answer's timeout
      // is reported as a plain socket error and the connection is not closed here.
      if (answer_limit && line.error().detail() == "Socket read timed out")
        co_return co_await out_of_step(answer_timed_out());
      // After a BYE the lost connection is expected, and the server's own words say more than the
      // socket error.
      if (bye_ && line.error().kind() == ErrorKind::Io)
        co_return co_await out_of_step(EngineError::protocol("IMAP server closed the connection: " + *bye_));
      co_return fail(line.error());
    }
    co_return std::move(*line);
  }

  // Counts a line that is not the tagged one against the bounds; fails on
  // another command's tagged status.
  asio::awaitable<Result<void>> untagged(std::string_view line) {
    const auto& settings = session_.settings();
    const bool in_literal = literal_left_ > 0;
    // The 2 stands for the CR LF that the line no longer has.
    bytes_ += line.size() + 2;
    ++lines_;
    // Takes the line off the literal, stopping at 0 as the number is unsigned. With 12 bytes due,
    // a 12-character line counts 14 and leaves 0.
    if (in_literal) literal_left_ -= std::min<std::uint64_t>(literal_left_, line.size() + 2);
    if (bytes_ > settings.max_response_bytes || lines_ > settings.max_response_lines)
      co_return co_await out_of_step(too_much());
    // Still inside the literal: nothing in this line is protocol.
    if (in_literal && literal_left_ > 0) co_return Result<void>{};
    // Also asked of the line on which a literal ends, since the rest of the answer follows the
    // data there and may announce the next literal.
    if (auto size = announced_literal(line)) {
      // Compares with the room left, not the whole bound: with 65536 allowed and 100 counted, a
      // literal above 65436 is refused before its data is read.
      if (*size > settings.max_response_bytes - std::min(bytes_, settings.max_response_bytes))
        co_return co_await out_of_step(too_much());
      literal_left_ = *size;
      co_return Result<void>{};
    }
    // This line began as literal data, so a BYE or a tag at its start means nothing.
    if (in_literal) co_return Result<void>{};
    // A BYE is noted and not yet an error, as the tagged answer may still follow; next() uses it
    // if the connection is lost. substr(2) drops the "* ".
    if (ascii_istarts_with(line, "* BYE")) bye_ = one_line_text(line.substr(2));
    if (looks_tagged(line))
      co_return co_await out_of_step(EngineError::protocol("IMAP server answered another command: " +
                                                           one_line_text(line)));
    co_return Result<void>{};
  }

 private:
  EngineError answer_timed_out() const {
    return EngineError::protocol("IMAP answer timed out: the server sent no complete answer within " +
                                 seconds_text(session_.settings().response_timeout));
  }
  EngineError too_much() const {
    return EngineError::protocol("IMAP answer refused: the server sent too much (more than " +
                                 std::to_string(session_.settings().max_response_bytes) + " bytes or " +
                                 std::to_string(session_.settings().max_response_lines) +
                                 " lines of untagged data)");
  }
  // Closes the connection, which can no longer be trusted to be in step.
  asio::awaitable<std::unexpected<EngineError>> out_of_step(EngineError error) {
    // Taking the connection out of the transport leaves the session unconnected, so later callers
    // see it. The bare unexpected fits the results of both next() and untagged().
    if (session_.transport().connected()) co_await transport_shutdown(session_.transport().take_connection());
    co_return fail(std::move(error));
  }

  ImapSession& session_;
  std::string prefix_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  std::uint64_t literal_left_ = 0;  // bytes of an announced literal still to come
  // The text of the last BYE in this answer, already on one line.
  std::optional<std::string> bye_;
};

}  // namespace

// Returns whatever the tagged status is, NO and BAD included; judging it is left to the caller,
// for instance with imap_check_ok. Literal data lands in untagged as ordinary lines, in the order
// received.
asio::awaitable<Result<ImapResponse>> imap_read_response(ImapSession& session, std::string_view tag_text) {
  AnswerReader reader(session, tag_text);
  ImapResponse response;
  while (true) {
    auto line = co_await reader.next();
    if (!line) co_return fail(line.error());
    if (reader.is_tagged(*line)) {
      response.status = reader.status_of(*line);
      co_return response;
    }
    // Count the line before it is moved into the response, as untagged() reads its text.
    if (auto counted = co_await reader.untagged(*line); !counted) co_return fail(counted.error());
    response.untagged.push_back(std::move(*line));
  }
}

// Waits for the '+' that lets the caller send its literal. A tagged status instead means that the
// server ended the command, so the literal must not be sent. Untagged lines before either are
// counted and dropped.
asio::awaitable<Result<ImapContinuation>> imap_read_continuation(ImapSession& session, std::string_view tag_text) {
  AnswerReader reader(session, tag_text);
  while (true) {
    auto line = co_await reader.next();
    if (!line) co_return fail(line.error());
    if (line->starts_with('+')) co_return ImapContinuation{.ready = true};
    if (reader.is_tagged(*line)) co_return ImapContinuation{.ready = false, .status = reader.status_of(*line)};
    if (auto counted = co_await reader.untagged(*line); !counted) co_return fail(counted.error());
  }
}

namespace {

// Holds the provider for as long as the request runs, even when the session
// that asked has gone.
asio::awaitable<Result<std::string>> fetch_token(TokenProviderHandle provider, bool force_refresh) {
  // The handle is a by-value parameter, so it lives in the coroutine's own frame.
  co_return co_await provider->get_token(force_refresh);
}

asio::awaitable<Result<void>> authenticate_xoauth2(ImapSession& session) {
  const auto& settings = session.settings();
  EngineError last_error = EngineError::protocol("");
  // The first attempt takes the token the provider has, the second forces a refresh in case that
  // one was stale. A tagged refusal leads to the second attempt; a provider, write or read error
  // returns at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The provider is shared by every session of a run: a cancelled session
    // stops waiting for it, and the refresh itself goes on for the others.
    auto token = co_await await_or_abort(fetch_token(settings.token_provider, attempt == 1), settings.abort);
    // Two results are nested: the outer one is missing when the wait was aborted, the inner one
    // fails when the provider did.
    if (!token) {
      co_await transport_shutdown(session.transport().take_connection());  // closes at once: aborted
      co_return fail(transport_cancelled());
    }
    if (!*token) co_return fail(token->error());
    // The 0x01 bytes separate the fields, which is why imap_connect refuses one in the user name.
    // "\x01" stands as a literal of its own because the 'a' of "auth" would be read as a further
    // hex digit.
    std::string initial = "user=" + settings.user + "\x01" + "auth=Bearer " + **token + "\x01\x01";
    std::string encoded =
        base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size()));
    std::string tag = session.next_tag();
    auto written = co_await transport_write(session.transport(), tag + " AUTHENTICATE XOAUTH2 " + encoded);
    if (!written) co_return fail(written.error());
    AnswerReader reader(session, tag);
    std::string status;
    while (true) {
      auto line = co_await reader.next();
      if (!line) co_return fail(line.error());
      if (!line->empty() && (*line)[0] == '+') {
        // The server's error challenge: answer it with an empty response.
        co_await transport_write(session.transport(), "");
        // Challenges are not counted by untagged(), but the reader's deadline still ends a server
        // that keeps sending them.
        continue;
      }
      if (reader.is_tagged(*line)) {
        status = reader.status_of(*line);
        break;
      }
      if (auto counted = co_await reader.untagged(*line); !counted) co_return fail(counted.error());
    }
    auto checked = imap_check_ok(status, "AUTHENTICATE XOAUTH2", tag);
    if (checked) co_return Result<void>{};
    last_error = checked.error();
  }
  // Both attempts were refused; the error is that of the second, made with the refreshed token.
  co_return fail(last_error);
}

}  // namespace

asio::awaitable<Result<void>> imap_connect(ImapSession& session) {
  // An open connection is used as it is, with no new greeting or login.
  if (session.transport().connected()) co_return Result<void>{};
  const auto& settings = session.settings();
  if (is_blank_text(settings.host))
    co_return fail(EngineError::invalid_operation("Host name must be specified before connecting."));
  // Checked before connecting, so bad credentials cost no network round trip.
  if (has_line_break_or_nul(settings.user) || has_line_break_or_nul(settings.password))
    co_return fail(EngineError::invalid_argument("IMAP user name or password holds CR, LF or NUL"));
  if (settings.token_provider && settings.user.find('\x01') != std::string::npos)
    co_return fail(EngineError::invalid_argument("IMAP user name holds a 0x01 byte, which XOAUTH2 cannot carry"));

  std::uint16_t port = effective_imap_port(settings);
  auto connected = co_await transport_connect(settings.host, port, settings.timeout, settings.abort);
  if (!connected) co_return fail(connected.error());
  Transport transport = std::move(*connected);
  TlsTarget target{.host = settings.host, .timeout = settings.timeout, .custom_ca_der = settings.custom_ca_der};
  // Tls starts encrypted on whatever port is set, Auto on 993 alone.
  bool implicit_tls = settings.security == ImapSecurity::Tls || (settings.security == ImapSecurity::Auto && port == 993);
  if (implicit_tls) {
    auto upgraded = co_await transport_upgrade_tls(transport, target);
    if (!upgraded) co_return fail(upgraded.error());
  }
  // The session gets the transport after implicit TLS has succeeded; a failure up to here leaves
  // the session as it was.
  session.transport() = std::move(transport);

  auto greeting = co_await transport_read(session.transport());
  if (!greeting) co_return fail(greeting.error());
  if (greeting->size() < 4 || !ascii_istarts_with(*greeting, "* OK"))
    co_return fail(EngineError::protocol("IMAP server greeting rejected: " + one_line_text(*greeting)));

  // With Auto, a Plain state means that implicit TLS was not used, so STARTTLS is required. None
  // skips both and stays in plain text.
  bool wants_starttls = settings.security == ImapSecurity::StartTls ||
                        (settings.security == ImapSecurity::Auto && session.transport().state() == Transport::State::Plain);
  if (wants_starttls) {
    std::string tag = session.next_tag();
    auto written = co_await transport_write(session.transport(), tag + " STARTTLS");
    if (!written) co_return fail(written.error());
    auto answer = co_await imap_read_response(session, tag);
    if (!answer) {
      if (settings.security == ImapSecurity::StartTls) co_return fail(answer.error());
      // Auto never falls back to plain text for the credentials.
      co_return fail(EngineError::protocol("IMAP STARTTLS rejected: " + answer.error().render()));
    }
    if (!starts_with_ok(answer->status))
      co_return fail(EngineError::protocol("IMAP STARTTLS rejected: " + one_line_text(answer->status)));
    // The upgrade must follow the tagged OK and precede the login below, or the credentials would
    // cross the network unencrypted.
    auto upgraded = co_await transport_upgrade_tls(session.transport(), target);
    if (!upgraded) co_return fail(upgraded.error());
  }

  // An empty user asks for no login: the connection is ready after the greeting and TLS.
  if (settings.user.empty()) co_return Result<void>{};
  if (settings.token_provider) co_return co_await authenticate_xoauth2(session);

  auto user = imap_quote(settings.user);
  auto password = imap_quote(settings.password);
  if (!user || !password) co_return fail(EngineError::invalid_argument("IMAP user name or password holds CR, LF or NUL"));
  std::string tag = session.next_tag();
  auto written = co_await transport_write(session.transport(), tag + " LOGIN " + *user + " " + *password);
  if (!written) co_return fail(written.error());
  auto answer = co_await imap_read_response(session, tag);
  if (!answer) co_return fail(answer.error());
  co_return imap_check_ok(answer->status, "LOGIN", tag);
}

// Can be called on a closed session. LOGOUT is a courtesy: its answer is not awaited, and after an
// abort it is not sent, but the connection is closed either way.
asio::awaitable<void> imap_logout(ImapSession& session) {
  if (!session.transport().connected()) co_return;
  if (!(session.settings().abort && session.settings().abort->aborted()))
    co_await transport_write(session.transport(), session.next_tag() + " LOGOUT");
  co_await transport_shutdown(session.transport().take_connection());
}

// --- modified UTF-7 ---------------------------------------------------------

namespace {

// Base64 with ',' in place of '/'. The order must agree with mutf7_value, which maps each
// character back to its index.
constexpr char kMutf7Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int mutf7_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Writes the collected UTF-16 units as one "&...-" section and empties the list. For U+00E9 the 16
// bits split into 0, 14 and, with two zero bits added, 36, which gives "&AOk-".
void flush_utf16(std::string& out, std::vector<std::uint16_t>& units) {
  if (units.empty()) return;
  out += '&';
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint16_t unit : units) {
    for (int shift = 8; shift >= 0; shift -= 8) {
      // Older bits fall off the top of the 32, which does no harm: at most 13 are pending at a
      // time, and the mask picks 6.
      bits = (bits << 8) | ((unit >> shift) & 0xFF);
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kMutf7Alphabet[(bits >> count) & 0x3F];
      }
    }
  }
  // The rest is filled with zero bits, without '=' padding.
  if (count > 0) out += kMutf7Alphabet[(bits << (6 - count)) & 0x3F];
  out += '-';
  units.clear();
}

}  // namespace

std::string imap_utf7_encode(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = utf8_next(utf8, pos);
    if (c >= 0x20 && c <= 0x7E) {
      // Closes the open section first, so that neighbouring encoded characters share one section
      // and plain text stays outside it.
      flush_utf16(out, units);
      if (c == '&')
        out += "&-";
      else
        out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x10000) {
      // Splits a character beyond 16 bits into a surrogate pair: U+1F600 leaves 0xF600, which
      // gives 0xD83D and 0xDE00.
      char32_t v = c - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(c));
    }
  }
  // A name may end in encoded characters; without this they would be lost.
  flush_utf16(out, units);
  return out;
}

// The strict inverse of imap_utf7_encode: besides broken input it refuses encodings that
// imap_utf7_encode would not produce, such as a printable letter inside a section.
Result<std::string> imap_utf7_decode(std::string_view name) {
  auto bad = [&] { return fail(EngineError::invalid_data("malformed modified UTF-7 mailbox name")); };
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return bad();
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // '-' is not in the alphabet, so the first one ends the section.
    std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return bad();
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      int v = mutf7_value(name[k]);
      if (v < 0) return bad();
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      count += 6;
      // Three characters bring 18 bits: "AOk" yields the unit 0x00E9 and leaves 2 bits over.
      if (count >= 16) {
        count -= 16;
        units.push_back(static_cast<std::uint16_t>((bits >> count) & 0xFFFF));
      }
    }
    // Six or more bits left mean a surplus character, as in "&A-", and the fill bits must be zero.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return bad();
    for (std::size_t k = 0; k < units.size(); ++k) {
      std::uint16_t u = units[k];
      char32_t cp = u;
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate needs a low one right after it; the pair is joined and ++k skips its
        // second half.
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return bad();
        cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return bad();
      } else if (u >= 0x20 && u <= 0x7E) {
        return bad();  // printable ASCII must not be encoded
      }
      utf8_append(out, cp);
    }
    i = end + 1;
  }
  return out;
}

std::string imap_flag_list(const std::set<std::string>& flags) {
  std::string out = "(";
  for (const auto& flag : flags) {
    // Longer than the "(" means a flag is already there, so a blank goes between. An empty set
    // gives "()".
    if (out.size() > 1) out += ' ';
    out += flag;
  }
  out += ')';
  return out;
}

// --- response readers -------------------------------------------------------

std::optional<std::uint64_t> regex_capture_number(std::string_view line, std::string_view pattern) {
  // Compiled anew on each call. Quiet keeps RE2 from logging a bad pattern, which simply yields
  // nothing. The pattern needs a capture group for the digits.
  RE2 re(std::string(pattern), RE2::Quiet);
  if (!re.ok()) return std::nullopt;
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &digits)) return std::nullopt;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits is treated as not found, not cut short.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Tries each pattern on each line. A counter the server did not send keeps the value it had in
// status, and of several matches the last one counts.
void parse_select_counters(const std::vector<std::string>& untagged, MailboxStatus& status) {
  struct Counter {
    const char* pattern;
    std::uint64_t MailboxStatus::*field;
  };
  static const Counter kCounters[] = {
      {R"((?i)\*\s+(\d+)\s+EXISTS)", &MailboxStatus::exists},
      {R"((?i)\*\s+(\d+)\s+RECENT)", &MailboxStatus::recent},
      {R"((?i)\[UNSEEN\s+(\d+)\])", &MailboxStatus::unseen},
      {R"((?i)\[UIDVALIDITY\s+(\d+)\])", &MailboxStatus::uid_validity},
      {R"((?i)\[UIDNEXT\s+(\d+)\])", &MailboxStatus::uid_next},
  };
  for (const auto& line : untagged)
    for (const auto& counter : kCounters)
      if (auto value = regex_capture_number(line, counter.pattern)) status.*counter.field = *value;
}

// True means that the mailbox was opened read-only.
bool parse_select_response(std::string_view status) { return status.find("[READ-ONLY]") != std::string_view::npos; }

namespace {

// The digits of "[APPENDUID <validity> <uid>]", both as sent.
std::optional<std::pair<std::string, std::string>> append_uid_digits(std::string_view status) {
  static const RE2 re(R"((?i)\[APPENDUID\s+(\d+)\s+(\d+)\])");
  std::string validity, uid;
  // Without an APPENDUID code in the status there is no result.
  if (!RE2::PartialMatch(re2::StringPiece(status.data(), status.size()), re, &validity, &uid)) return std::nullopt;
  return std::pair{std::move(validity), std::move(uid)};
}

}  // namespace

std::optional<std::string> parse_append_uid(std::string_view status) {
  auto digits = append_uid_digits(status);
  if (!digits) return std::nullopt;
  // The UID stays text, exactly as the server wrote it.
  return std::move(digits->second);
}

std::optional<AppendUid> parse_append_uid_code(std::string_view status) {
  auto digits = append_uid_digits(status);
  if (!digits) return std::nullopt;
  const std::string& validity = digits->first;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(validity.data(), validity.data() + validity.size(), value);
  // A validity beyond 64 bits voids the whole code. "OK [APPENDUID 38505 3955] done" gives 38505
  // and "3955".
  if (error != std::errc() || end != validity.data() + validity.size()) return std::nullopt;
  return AppendUid{value, std::move(digits->second)};
}

}  // namespace qx

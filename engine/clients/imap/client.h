// IMAP4rev1 client session: settings and security modes, command tags, the
// connect sequence (TCP, implicit TLS or STARTTLS, greeting, LOGIN or SASL
// XOAUTH2), the reader of tagged responses, the status check and LOGOUT.
// Callers send their own commands through the session's transport
// (transport_write / transport_read) and read answers with
// imap_read_response.
//
// No credential ever travels on a plain connection unless the security is
// None: Auto upgrades with STARTTLS and fails when the server refuses it.
//
// A session whose settings carry an AbortSignal stops as soon as it is
// raised: the exchange in flight (connecting, the TLS handshake, a token
// request of XOAUTH2, any command or answer the caller sends or reads
// through the session's transport) fails with InvalidOperation "IMAP
// operation cancelled", the socket is closed, and every later read, write
// or connect fails the same way without touching the network; LOGOUT is
// then not sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clients/http/service_settings.h"
#include "engine/clients/token/token_provider.h"
#include "engine/clients/transport/transport.h"
#include "engine/common/error.h"

namespace qx {

// The untagged data of one answer, literals included, is bounded in bytes
// and lines: past either the session fails with "the server sent too much".
inline constexpr std::size_t kMaxImapResponseBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxImapResponseLines = 100'000;

enum class ImapSecurity : std::uint8_t {
  None = 1,      // plain TCP throughout
  StartTls = 2,  // plain TCP, then STARTTLS, which must succeed
  Tls = 4,       // TLS right after connecting
  Auto = 7,      // TLS on port 993, else STARTTLS (which must succeed)
};

struct ImapSettings {
  std::string host;
  std::uint16_t port = 0;  // 0: 993 for Tls, 143 otherwise
  ImapSecurity security = ImapSecurity::Auto;
  std::string user;        // empty: no authentication is sent
  std::string password;    // LOGIN; empty with a token provider
  TokenProviderHandle token_provider;  // present: SASL XOAUTH2 instead of LOGIN
  std::vector<std::vector<std::uint8_t>> custom_ca_der;  // extra trust anchors
  std::chrono::nanoseconds timeout = kDefaultImapTimeout;  // connect, handshake, every read and write
  // The whole answer to one command, every line up to the tagged one: a
  // server that drips lines cannot hold a command up for longer.
  std::chrono::nanoseconds response_timeout = kDefaultImapResponseTimeout;
  std::size_t max_response_bytes = kMaxImapResponseBytes;
  std::size_t max_response_lines = kMaxImapResponseLines;
  std::optional<AbortSignal> abort;  // ends every exchange of the session when raised

  // Password login: no token provider, no custom anchors, 30 s.
  static ImapSettings make(std::string host, std::uint16_t port, std::string user, std::string password,
                           ImapSecurity security);
};

std::uint16_t effective_imap_port(const ImapSettings& settings);

// One IMAP connection and its state; used by one task at a time.
class ImapSession {
 public:
  explicit ImapSession(ImapSettings settings) : settings_(std::move(settings)) {}
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // "A" and the next number, zero-padded to four digits: a new session's
  // first tag is A0002.
  std::string next_tag();

  Transport& transport() { return transport_; }
  const ImapSettings& settings() const { return settings_; }

  // Set by the migration's validation after SELECT or EXAMINE.
  std::string selected_mailbox;
  bool read_only = false;

 private:
  Transport transport_;
  ImapSettings settings_;
  std::atomic<std::uint32_t> tag_counter_{1};
};

// Connects, secures and authenticates in place; does nothing on a connected
// session. Refuses (InvalidArgument, before connecting) a user name or
// password holding CR, LF or NUL, and an XOAUTH2 user holding 0x01.
asio::awaitable<Result<void>> imap_connect(ImapSession& session);

struct ImapResponse {
  std::vector<std::string> untagged;  // every other line, in arrival order
  std::string status;                 // the tagged line after "<tag> ", trimmed
};

// Reads lines until the one starting with the tag and a space (ASCII case
// ignored), within the settings' response time-out and size bounds. A
// session that is out of step afterwards is closed, and the answer fails
// (Protocol) with a text that names what the server did:
//   - the answer is not complete within the response time-out ("IMAP answer
//     timed out: ...");
//   - its untagged lines pass the bounds, or announce a literal that would
//     ("... the server sent too much ...");
//   - a tagged line carries another tag ("IMAP server answered another
//     command: ...");
//   - the connection closes after an untagged BYE ("IMAP server closed the
//     connection: BYE ...").
// Server texts in these errors are one line without control bytes.
asio::awaitable<Result<ImapResponse>> imap_read_response(ImapSession& session, std::string_view tag);

// What a server answers to a command that ends in a synchronizing literal:
// the continuation ("+"), or a tagged status instead (untagged lines before
// either are skipped, within the same bounds as imap_read_response).
struct ImapContinuation {
  bool ready = false;
  std::string status;  // when not ready: the tagged status, trimmed
};
asio::awaitable<Result<ImapContinuation>> imap_read_continuation(ImapSession& session, std::string_view tag);

// Success when the status begins with "OK" in any letter case; otherwise
// Protocol "IMAP command '<command>' (<tag>) failed: <status>" (the status
// as one line without control bytes).
Result<void> imap_check_ok(std::string_view status, std::string_view command, std::string_view tag);

// Sends LOGOUT (answer not read) and closes the connection. Never fails.
asio::awaitable<void> imap_logout(ImapSession& session);

// An IMAP quoted string: backslash before every backslash and double quote.
// CR, LF and NUL cannot be quoted: InvalidArgument.
Result<std::string> imap_quote(std::string_view text);

// Modified UTF-7 mailbox names (RFC 3501 5.1.3), e.g. "Entwürfe" <->
// "Entw&APw-rfe". Decoding fails (InvalidData) on malformed names.
std::string imap_utf7_encode(std::string_view utf8);
Result<std::string> imap_utf7_decode(std::string_view name);

// A flag list in ascending byte order: "()" or "(\Flagged \Seen)".
std::string imap_flag_list(const std::set<std::string>& flags);

// --- response readers -------------------------------------------------------

struct MailboxStatus {
  std::string name;
  std::uint64_t exists = 0;
  std::uint64_t recent = 0;
  std::uint64_t unseen = 0;
  std::uint64_t uid_validity = 0;
  std::uint64_t uid_next = 0;
};

// Capture group 1 of the first match of `pattern`, as an unsigned 64-bit
// number; none without a match, with non-digits or above 64 bits.
std::optional<std::uint64_t> regex_capture_number(std::string_view line, std::string_view pattern);
// EXISTS, RECENT, [UNSEEN n], [UIDVALIDITY n], [UIDNEXT n]; later lines win.
void parse_select_counters(const std::vector<std::string>& untagged, MailboxStatus& status);
// The status holds "[READ-ONLY]" (case-sensitive).
bool parse_select_response(std::string_view status);
// The UID of "[APPENDUID <validity> <uid>]", as sent.
std::optional<std::string> parse_append_uid(std::string_view status);
// Both numbers of "[APPENDUID <validity> <uid>]"; none without the code or
// with a validity above 64 bits.
struct AppendUid {
  std::uint64_t validity = 0;
  std::string uid;  // as sent
};
std::optional<AppendUid> parse_append_uid_code(std::string_view status);

}  // namespace qx

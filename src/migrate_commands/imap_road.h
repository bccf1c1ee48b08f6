// The IMAP road of the migration frame: the first session and the pool of
// up to four logged-in sessions, the target mailbox tree (LIST, else
// CREATE), and the upload task (APPEND with a synchronizing literal, with
// up to two reconnections).
//
// The road talks to the server through ImapLink, one logged-in connection
// with the few exchanges it needs; the service client provides the real one.
//
// Exactly once: an item an interrupted run may have delivered, and an item
// whose APPEND failed after its literal went out, is looked for in its
// mailbox first (UID SEARCH HEADER Message-ID, then RFC822.SIZE equal to
// the literal); a copy found counts as migrated.
//
// Faults: a tagged NO or BAD is the server's refusal of that message (not
// retried unless its text asks to try again). A fault of the session (a
// time-out, a lost connection, an answer too large or under another tag)
// is retried on a new connection, and a session that fails this way
// `session_strikes` times in a row, or cannot connect again, is given up;
// when every session is gone the road is lost and the run ends. A message
// that got over a fault leaves one warning naming it; so does a message
// whose APPENDUID names another mailbox than the one asked (its UIDVALIDITY
// is learnt with STATUS when the mailbox is prepared).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clients/imap/client.h"
#include "engine/common/error.h"
#include "src/engine_dispatch/asio.h"
#include "src/migrate_commands/migration_run.h"

namespace qx {

// The tagged status begins with "OK" (any letter case).
bool imap_status_ok(const ImapResponse& response);

class ImapLink {
 public:
  virtual ~ImapLink() = default;
  virtual bool connected() const = 0;
  // Opens a new logged-in connection with the link's own settings.
  virtual asio::awaitable<Result<void>> connect() = 0;
  virtual std::string next_tag() = 0;
  // The text followed by CR LF.
  virtual asio::awaitable<Result<void>> write_line(std::string_view line) = 0;
  virtual asio::awaitable<Result<void>> write_bytes(std::string_view bytes) = 0;
  // The continuation of a command with a synchronizing literal, or the
  // tagged status the server sent instead.
  virtual asio::awaitable<Result<ImapContinuation>> read_continuation(std::string_view tag) = 0;
  // Lines up to the one tagged `tag`.
  virtual asio::awaitable<Result<ImapResponse>> read_response(std::string_view tag) = 0;
  // LOGOUT without waiting for the answer, then the connection closed.
  virtual asio::awaitable<void> logout() = 0;
};

using ImapLinkFactory = std::function<std::unique_ptr<ImapLink>()>;

// One command: tag, blank, text; then the reply.
asio::awaitable<Result<ImapResponse>> imap_command(ImapLink& link, std::string text);

// The quoted form of a text (backslash before '\' and '"'); none for a
// text holding CR, LF or NUL.
std::optional<std::string> imap_quoted(std::string_view text);

// The hierarchy delimiter of `LIST "" ""`: "" for NIL or none.
std::optional<std::string> parse_list_delimiter(const std::vector<std::string>& untagged);

// The sessions of a run: the idle ones used as a stack, and how many are
// still usable (not given up).
class ImapConnectionPool {
 public:
  struct Session {
    std::unique_ptr<ImapLink> link;
    unsigned strikes = 0;  // session faults in a row
  };
  class Lease {
   public:
    Lease(ImapConnectionPool* pool, Session session) : pool_(pool), session_(std::move(session)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), session_(std::move(other.session_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    ImapLink& link() { return *session_.link; }
    unsigned& strikes() { return session_.strikes; }
    // Gives the session up (the caller has closed it): it is not handed out
    // again. `reason` names what the server did.
    void retire(std::string reason);

   private:
    ImapConnectionPool* pool_;
    Session session_;
  };

  void add(std::unique_ptr<ImapLink> link);
  std::size_t size() const;
  // Sessions not given up.
  std::size_t live() const;
  // Why the pool has no usable session left, once every session was given up.
  std::optional<std::string> lost() const;
  // Fails with "IMAP connection pool exhausted" when no session is idle.
  std::expected<Lease, std::string> take();
  // Logs every idle session out.
  asio::awaitable<void> logout_all();

 private:
  mutable std::mutex mutex_;
  std::vector<Session> idle_;
  std::size_t live_ = 0;
  std::optional<std::string> last_retired_;
};

struct ImapRoadSpec {
  std::string label;  // "Gmail IMAP"
  std::string destination_root;  // FolderName as sent
  ImapLinkFactory make_link;
  // Mailbox names on the wire (modified UTF-7 for a real server).
  std::function<std::string(std::string_view)> encode_name = [](std::string_view n) { return std::string(n); };
  std::size_t max_sessions = 4;
  // The login is XOAUTH2: an authentication failure may be cured by a new
  // token, so it is retried like a lost connection.
  bool oauth = false;
  std::chrono::milliseconds retry_pause{250};
  // Session faults in a row after which a session is given up.
  unsigned session_strikes = 3;
  // The road's own warnings (a refused CREATE), as the run's warning lines.
  std::function<void(std::string_view)> warn;
};

class ImapRoad final : public MigrationRoad {
 public:
  explicit ImapRoad(ImapRoadSpec spec) : spec_(std::move(spec)) {}

  asio::awaitable<std::expected<void, std::string>> login() override;
  asio::awaitable<void> prepare_archive(ArchivePreparation prep) override;
  asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken& token) override;
  asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) override;
  asio::awaitable<void> logout() override;
  std::size_t capacity() const override { return pool_.live(); }
  std::optional<std::string> lost() const override;

  // The server's delimiter as the run found it ("" for a flat server).
  const std::string& delimiter() const { return delimiter_; }
  // The target path in the server's form, quoted.
  std::string wire_mailbox(std::string_view path) const;

 private:
  struct Attempt {
    bool ok = false;
    bool refused = false;       // the server's tagged NO or BAD
    bool literal_sent = false;  // the message bytes went out
    bool complete = false;      // the tagged answer was read: the connection is in step
    std::string status;         // the tagged status, when there was one
    std::string error;          // the failure's text
  };

  // One command of the folder preparation; after `session_strikes` faults
  // in a row the preparation stops asking the server (the uploads, on
  // sessions of their own, then report what the server does).
  asio::awaitable<Result<ImapResponse>> prep_command(ImapLink& link, std::string text);
  bool prep_given_up() const { return prep_fault_.has_value(); }
  asio::awaitable<void> ensure_mailbox(ImapLink& link, const std::string& path);
  // Learns the mailbox's UIDVALIDITY (no answer: nothing is learnt).
  asio::awaitable<void> learn_validity(ImapLink& link, const std::string& path);
  asio::awaitable<void> prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                       const std::string& relative, bool inherited);
  // One APPEND.
  asio::awaitable<Attempt> append_once(ImapLink& link, const MigrationItem& item, const std::string& mime);
  // A warning when the APPENDUID of an accepted message names another
  // mailbox than the item's.
  std::optional<std::string> stored_elsewhere(const MigrationItem& item, std::string_view status) const;
  // Whether a copy of the message (same Message-ID and size) is in the mailbox.
  asio::awaitable<bool> copy_present(ImapLink& link, const MigrationItem& item, std::size_t size);

  ImapRoadSpec spec_;
  std::unique_ptr<ImapLink> first_;
  std::string delimiter_ = "/";
  std::set<std::string> created_;
  // Paths whose mailbox was made under another name than wire_mailbox's
  // (a server that refuses "." in names even when its delimiter is "/").
  std::map<std::string, std::string> wire_names_;
  // The server's answers to CREATE that it refused, by path.
  std::map<std::string, std::string> create_refusals_;
  // UIDVALIDITY of the prepared mailboxes (and INBOX), both ways.
  std::map<std::string, std::uint64_t> validity_of_;
  std::map<std::uint64_t, std::string> mailbox_of_validity_;
  ImapConnectionPool pool_;
  unsigned prep_faults_ = 0;
  std::optional<std::string> prep_fault_;
};

}  // namespace qx

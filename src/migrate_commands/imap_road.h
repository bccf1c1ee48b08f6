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
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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
  virtual asio::awaitable<Result<std::string>> read_line() = 0;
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

// The idle sessions of a run, used as a stack.
class ImapConnectionPool {
 public:
  class Lease {
   public:
    Lease(ImapConnectionPool* pool, std::unique_ptr<ImapLink> link) : pool_(pool), link_(std::move(link)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    ImapLink& link() { return *link_; }

   private:
    ImapConnectionPool* pool_;
    std::unique_ptr<ImapLink> link_;
  };

  void add(std::unique_ptr<ImapLink> link);
  std::size_t size() const;
  // Fails with "IMAP connection pool exhausted" when no session is idle.
  std::expected<Lease, std::string> take();
  // Logs every idle session out.
  asio::awaitable<void> logout_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ImapLink>> idle_;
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
};

class ImapRoad final : public MigrationRoad {
 public:
  explicit ImapRoad(ImapRoadSpec spec) : spec_(std::move(spec)) {}

  asio::awaitable<std::expected<void, std::string>> login() override;
  asio::awaitable<void> prepare_archive(ArchivePreparation prep) override;
  asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken& token) override;
  asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) override;
  asio::awaitable<void> logout() override;

  // The server's delimiter as the run found it ("" for a flat server).
  const std::string& delimiter() const { return delimiter_; }
  // The target path in the server's form, quoted.
  std::string wire_mailbox(std::string_view path) const;

 private:
  asio::awaitable<void> ensure_mailbox(ImapLink& link, const std::string& path);
  asio::awaitable<void> prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                       const std::string& relative, bool inherited);
  // One APPEND. `literal_sent`: the message bytes went out; `complete`:
  // the server's tagged answer was read, so the connection is in step.
  asio::awaitable<Result<void>> append_once(ImapLink& link, const MigrationItem& item, const std::string& mime,
                                            bool& literal_sent, bool& complete);
  // Whether a copy of the message (same Message-ID and size) is in the mailbox.
  asio::awaitable<bool> copy_present(ImapLink& link, const MigrationItem& item, std::size_t size);

  ImapRoadSpec spec_;
  std::unique_ptr<ImapLink> first_;
  std::string delimiter_ = "/";
  std::set<std::string> created_;
  // Paths whose mailbox was made under another name than wire_mailbox's
  // (a server that refuses "." in names even when its delimiter is "/").
  std::map<std::string, std::string> wire_names_;
  ImapConnectionPool pool_;
};

}  // namespace qx

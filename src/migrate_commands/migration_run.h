// The frame every service migration shares: find the archives, log in, open
// the archives, count the total, open the checkpoint log, prepare the target
// folders, decode the messages in batches of 24 on the blocking pool, upload
// them with bounded concurrency, fold the results into counters, checkpoint
// keys and warning lines, and answer one JSON reply.
//
// A road (IMAP, Exchange, Office 365) supplies the login, the folder
// preparation, the extra sessions, the upload of one item and the log-out.
//
// Exactly once: before an item is handed to the road the run records an
// intent for its key. An item whose intent an interrupted run left open is
// marked uncertain, and the road looks for a copy at the target before it
// sends it; a copy found counts as migrated. A run that went to its end
// keeps its log (marked complete), so that the next incremental run sends
// nothing that this one delivered.
//
// The reply tells what happened: a run with failures says how many of the
// messages it tried were delivered and gives the first failure; a run that
// delivered none of them, or whose road lost its server, is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/export_filters.h"
#include "engine/messaging/indexed.h"
#include "engine/mail_api/outlook_message.h"
#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx {

struct EngineState;

// One selected archive folder that holds items, and where they go.
struct MigrationFolderJob {
  std::string source_identity;
  std::vector<Nid> nids;
  std::string container_class;
  std::string target;  // mailbox path, EWS folder id or Graph folder id
  std::shared_ptr<IndexedStore> archive;
};

struct MigrationItem {
  OutlookMessage message;
  std::string target;
  std::uint64_t checkpoint_key = 0;
  std::optional<std::uint64_t> duplicate_key;
  // An interrupted run recorded an intent for this item and no key: it may
  // be at the target already.
  bool uncertain = false;
};

struct MigrationCounters {
  std::uint64_t migrated = 0;
  std::uint64_t failed = 0;
  std::uint64_t elsewhere = 0;  // delivered, but not to the folder asked
  std::uint64_t skipped = 0;    // left out: done before, filtered, duplicates
  std::string first_failure;    // the error text of the first failure
};

// The outcome of one upload: success, an error text, or aborted (the run
// was cancelled before the item went out; nothing is counted).
struct UploadOutcome {
  enum class Kind { Success, Error, Aborted };
  Kind kind = Kind::Success;
  std::string error;
  // Warning lines for this item (a fault the road recovered from, a
  // message the server stored elsewhere), emitted as the run folds it.
  std::vector<std::string> notes;
  // Delivered, but the service put it in another folder than asked.
  bool elsewhere = false;

  static UploadOutcome success() { return {}; }
  static UploadOutcome failure(std::string text) { return {Kind::Error, std::move(text)}; }
  static UploadOutcome aborted() { return {Kind::Aborted, {}}; }
};

// What the folder preparation of one archive gets.
struct ArchivePreparation {
  const IndexedStore& archive;
  std::shared_ptr<IndexedStore> handle;
  const std::string& identity;
  const ExportFilters& options;
  std::unordered_set<std::string>& visited;  // entry ids handled in this archive
  std::vector<MigrationFolderJob>& jobs;
  const CancellationToken& token;
};

class MigrationRoad {
 public:
  virtual ~MigrationRoad() = default;
  // Opens the first session; the error is the whole reply text.
  virtual asio::awaitable<std::expected<void, std::string>> login() = 0;
  // The target tree of one archive: the root tree, then the special folders
  // the walk did not reach. A failed folder is the road's warning.
  virtual asio::awaitable<void> prepare_archive(ArchivePreparation prep) = 0;
  // Opens the extra sessions; answers the upload bound (at least 1).
  virtual asio::awaitable<std::size_t> open_upload_sessions(const CancellationToken& token) = 0;
  // Sends one item; called concurrently up to the bound. An uncertain item
  // is first looked for at the target.
  virtual asio::awaitable<UploadOutcome> upload(MigrationItem& item, const CancellationToken& token) = 0;
  virtual asio::awaitable<void> logout() = 0;
  // How many uploads can run at once now (sessions still usable); the run
  // starts no more than this and its bound.
  virtual std::size_t capacity() const { return SIZE_MAX; }
  // Why the road can deliver nothing more (every session given up), naming
  // what the server did; the run then stops and answers an error.
  virtual std::optional<std::string> lost() const { return std::nullopt; }
};

struct MigrationRunSpec {
  std::string label;          // "Gmail IMAP": status lines
  std::string warning_label;  // "IMAP", "Exchange", "O365"
  std::function<std::string(std::size_t bound)> uploading_status;
  std::string cancel_reply;   // "Migration cancelled by user."
  std::function<std::string(std::uint64_t migrated)> success_message;
  // The service as the partial-run text names it ("Gmail", "Exchange
  // Server"): "Migrated 218 of 300 messages to Gmail; 82 failed: ...";
  // without one "Migration completed: 218 of 300 messages; 82 failed: ...".
  std::string destination_name;
  // When set, the reply of a run that went to its end (replaces the success
  // message), from the counters and the total.
  std::function<nlohmann::json(const MigrationCounters& counters, std::uint64_t total)> final_reply;
  // When set, the first status line instead of "Connecting to <label>...".
  std::string connecting_status;
  std::filesystem::path checkpoint_path;
  std::vector<std::string> archive_paths;
  ExportFilters options;
  bool is_corrupt = false;
};

// The whole run; `archive_paths` is not empty. Answers {"success": true,
// "message": ...} or {"error": ...}.
asio::awaitable<nlohmann::json> run_migration(EngineState& engine, const ProgressReporter& reporter,
                                              std::optional<CancellationToken> token, MigrationRunSpec spec,
                                              MigrationRoad& road);

// The reply of a run that went to its end (not cancelled): the clean
// success text, the partial text with the counts and the first failure, an
// error when nothing of what was tried was delivered, or the road's loss.
nlohmann::json migration_outcome_reply(const MigrationRunSpec& spec, const MigrationCounters& counters,
                                       std::uint64_t total, const std::optional<std::string>& lost);

// "STATUS: [<label> Warning] <text>".
void emit_migration_warning(const ProgressReporter& reporter, std::string_view label, std::string_view text);

}  // namespace qx

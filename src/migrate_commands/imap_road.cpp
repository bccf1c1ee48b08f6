/*
 * Copies messages into the mailboxes of an IMAP server, keeping count of faults so that a failing
 * server ends the run. The order is login, prepare_archive, open_upload_sessions, upload, logout:
 * the first two share the single connection first_, which then moves into the pool that uploads
 * lease from. Preparation creates mailboxes, queues one job per folder with messages, and records
 * wire names, refusals and UIDVALIDITY values. Uploads read those records without a lock, so
 * preparation must be finished before they start.
 */
#include "src/migrate_commands/imap_road.h"

#include "engine/common/text_util.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/imap_naming.h"
#include "src/migrate_commands/migration_keys.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Two retries mean at most three APPENDs for one message.
constexpr unsigned kMaxRetries = 2;

// The numbers after "* SEARCH".
std::vector<std::string> search_hits(const std::vector<std::string>& untagged) {
  // "* SEARCH 4 17" gives "4" and "17". The numbers stay text because they are only joined into
  // the next command.
  std::vector<std::string> uids;
  for (const std::string& line : untagged) {
    if (!starts_with_ci(line, "* SEARCH")) continue;
    std::string_view rest = std::string_view(line).substr(8);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
      // Stops at whatever is not a number. Going on would remove nothing and loop forever.
      if (n == 0) break;
      uids.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return uids;
}

// Every RFC822.SIZE value of the FETCH lines.
std::vector<std::uint64_t> fetched_sizes(const std::vector<std::string>& untagged) {
  std::vector<std::uint64_t> sizes;
  for (const std::string& line : untagged) {
    // ASCII upper-casing keeps the length, so a position found in the copy is valid in the line
    // itself.
    const std::string upper = ascii_uppercase(line);
    const std::size_t at = upper.find("RFC822.SIZE ");
    if (at == std::string::npos || upper.find(" FETCH ") == std::string::npos) continue;
    std::uint64_t value = 0;
    std::size_t i = at + 12;
    bool any = false;
    // The bound keeps the product from overflowing: a value below 2^50 times ten plus nine fits
    // easily in 64 bits.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && value < (1ull << 50)) {
      value = value * 10 + static_cast<unsigned>(line[i] - '0');
      ++i;
      any = true;
    }
    if (any) sizes.push_back(value);
  }
  return sizes;
}

// One command whose answer could not be read leaves the connection out of
// step: it is closed, and the next user connects again.
asio::awaitable<Result<ImapResponse>> command_in_step(ImapLink& link, std::string text) {
  auto answer = co_await imap_command(link, std::move(text));
  // A late answer to this command would otherwise be read as part of the next one. A NO or BAD is
  // a readable answer and leaves the connection open.
  if (!answer && link.connected()) co_await link.logout();
  co_return answer;
}

}  // namespace

bool imap_status_ok(const ImapResponse& response) { return starts_with_ci(response.status, "OK"); }

std::optional<std::string> imap_quoted(std::string_view text) {
  auto quoted = imap_quote(text);
  if (!quoted) return std::nullopt;
  return *quoted;
}

// Sends one command and waits for the answer with the same tag, so a link carries one command at a
// time. An error means that no answer could be read; a refusal comes back as a response, which
// callers test with imap_status_ok.
asio::awaitable<Result<ImapResponse>> imap_command(ImapLink& link, std::string text) {
  const std::string tag = link.next_tag();
  const std::string line = tag + " " + text;
  auto written = co_await link.write_line(line);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await link.read_response(tag);
}

// Reads the first usable LIST line: a quoted "/" gives "/", a quoted and escaped backslash gives
// one backslash, and NIL gives an empty string for a flat server. None means that no line named a
// delimiter, which is different from the empty string.
std::optional<std::string> parse_list_delimiter(const std::vector<std::string>& untagged) {
  for (const std::string& line : untagged) {
    if (!starts_with_ci(line, "* LIST ")) continue;
    // * LIST (<flags>) <delimiter> <name>
    const std::size_t close = line.find(')');
    if (close == std::string::npos) continue;
    std::string_view rest = trim_text(std::string_view(line).substr(close + 1));
    if (starts_with_ci(rest, "NIL")) return std::string();
    if (rest.size() >= 3 && rest[0] == '"') {
      if (rest[1] == '\\' && rest.size() >= 4 && rest[3] == '"') return std::string(1, rest[2]);
      if (rest[2] == '"') return std::string(1, rest[1]);
    }
  }
  return std::nullopt;
}

// Hands the session back for the next upload. After retire the link is null, so a session given up
// does not return to the pool.
ImapConnectionPool::Lease::~Lease() {
  if (!pool_ || !session_.link) return;
  std::lock_guard lock(pool_->mutex_);
  pool_->idle_.push_back(std::move(session_));
}

// Takes the session out of the live count for good and keeps the reason, which lost reports once
// no session is left.
void ImapConnectionPool::Lease::retire(std::string reason) {
  if (!pool_) return;
  {
    std::lock_guard lock(pool_->mutex_);
    if (pool_->live_ > 0) --pool_->live_;
    pool_->last_retired_ = std::move(reason);
  }
  // Outside the lock, so that closing the connection does not hold up other uploads.
  session_.link.reset();
}

void ImapConnectionPool::add(std::unique_ptr<ImapLink> link) {
  std::lock_guard lock(mutex_);
  idle_.push_back({std::move(link), 0});
  ++live_;
}

// Counts idle sessions only; leased ones are missing here but still counted by live.
std::size_t ImapConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ImapConnectionPool::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::optional<std::string> ImapConnectionPool::lost() const {
  std::lock_guard lock(mutex_);
  // A pool that was never filled has no live session either, but also no reason, and does not
  // count as lost.
  if (live_ > 0 || !last_retired_) return std::nullopt;
  return last_retired_;
}

std::expected<ImapConnectionPool::Lease, std::string> ImapConnectionPool::take() {
  std::lock_guard lock(mutex_);
  // Fails at once instead of waiting, so no more uploads may run together than
  // open_upload_sessions returned.
  if (idle_.empty()) return std::unexpected(std::string("IMAP connection pool exhausted"));
  Session session = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(session));
}

asio::awaitable<void> ImapConnectionPool::logout_all() {
  std::vector<Session> sessions;
  {
    std::lock_guard lock(mutex_);
    // The sessions are moved out first because the mutex must not be held across a co_await.
    // Sessions still leased are not touched.
    sessions.swap(idle_);
  }
  for (auto& session : sessions)
    if (session.link->connected()) co_await session.link->logout();
}

std::string ImapRoad::wire_mailbox(std::string_view path) const {
  // A mailbox that could be created only without its dots is addressed by that replacement name
  // from then on.
  if (auto it = wire_names_.find(std::string(path)); it != wire_names_.end()) return it->second;
  // Names are sanitised and the root checked: nothing here holds CR, LF or NUL.
  return imap_quoted(imap_wire_path(path, delimiter_, spec_.encode_name)).value_or("\"\"");
}

asio::awaitable<std::expected<void, std::string>> ImapRoad::login() {
  // Checked before connecting, since a line break in the root would end the command line early.
  // After this, only a failed connect ends the login; an unanswered LIST or STATUS does not.
  if (auto bad = check_imap_destination_root(spec_.destination_root))
    co_return std::unexpected(spec_.label + " connection failed: " + *bad);
  first_ = spec_.make_link();
  auto connected = co_await first_->connect();
  if (!connected) co_return std::unexpected(spec_.label + " connection failed: " + connected.error().render());
  // The hierarchy delimiter, once per run; "/" when the server does not say.
  auto listed = co_await prep_command(*first_, "LIST \"\" \"\"");
  if (listed && imap_status_ok(*listed))
    if (auto delimiter = parse_list_delimiter(listed->untagged)) delimiter_ = *delimiter;
  // Where a server puts what it does not store where asked.
  co_await learn_validity(*first_, "INBOX");
  co_return std::expected<void, std::string>{};
}

// Runs one preparation command and counts faults in a row. With session_strikes at 3, the third
// fault sets prep_fault_, and later calls fail with it without asking the server, so a dead server
// cannot cost a time-out per folder. Even a NO resets the count, because the server did answer.
asio::awaitable<Result<ImapResponse>> ImapRoad::prep_command(ImapLink& link, std::string text) {
  if (prep_given_up()) co_return std::unexpected(EngineError::protocol(*prep_fault_));
  auto answer = co_await command_in_step(link, std::move(text));
  if (answer) {
    prep_faults_ = 0;
  } else if (++prep_faults_ >= spec_.session_strikes) {
    prep_fault_ = "the server stopped answering the folder preparation: " + answer.error().render();
    if (spec_.warn) spec_.warn("Folder preparation given up: " + *prep_fault_);
  } else if (spec_.warn) {
    spec_.warn("Server fault during the folder preparation (" + answer.error().render() +
               "); the next step goes on a new connection.");
  }
  co_return answer;
}

// Records the mailbox's UIDVALIDITY in both directions, so that stored_elsewhere can tell from an
// APPENDUID where a message went. Failure is harmless here: without the value that check stays
// silent.
asio::awaitable<void> ImapRoad::learn_validity(ImapLink& link, const std::string& path) {
  if (!link.connected()) co_return;
  const std::string wire = path == "INBOX" ? std::string("INBOX") : wire_mailbox(path);
  auto status = co_await prep_command(link, "STATUS " + wire + " (UIDVALIDITY)");
  if (!status || !imap_status_ok(*status)) co_return;
  for (const std::string& line : status->untagged) {
    if (!starts_with_ci(line, "* STATUS ")) continue;
    if (auto value = regex_capture_number(line, R"((?i)\(.*UIDVALIDITY\s+(\d+))")) {
      validity_of_[path] = *value;
      // emplace keeps the first path when two mailboxes share a value, while validity_of_ holds
      // the value for both.
      mailbox_of_validity_.emplace(*value, path);
    }
  }
}

asio::awaitable<void> ImapRoad::ensure_mailbox(ImapLink& link, const std::string& path) {
  // Marked before the work, so a path is tried once per run even when its creation fails.
  if (!created_.insert(path).second) co_return;
  const std::string wire = wire_mailbox(path);
  bool exists = false;
  // An earlier fault may have closed the link. The result is dropped because connected() is asked
  // right after.
  if (!link.connected() && !prep_given_up()) (void)co_await link.connect();
  if (link.connected()) {
    auto listed = co_await prep_command(link, "LIST \"\" " + wire);
    if (listed && imap_status_ok(*listed))
      for (const std::string& line : listed->untagged) exists |= starts_with_ci(line, "* LIST");
  }
  if (!exists) {
    // The LIST above may itself have failed and closed the link.
    if (!link.connected() && !prep_given_up()) (void)co_await link.connect();
    if (!link.connected()) co_return;
    // Parents are created first: not every server makes them on its own.
    const std::string_view p(path);
    // For "A/B/C" this creates "A" and then "A/B". Their answers are ignored, since a parent may
    // exist already; the CREATE of the full path decides.
    for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
      const std::string parent(p.substr(0, slash));
      if (created_.insert(parent).second) (void)co_await prep_command(link, "CREATE " + wire_mailbox(parent));
    }
    auto created = co_await prep_command(link, "CREATE " + wire);
    auto accepted = [](const Result<ImapResponse>& answer) {
      // A mailbox that exists already serves as well as a new one, for instance when the LIST
      // before went unanswered.
      return answer && (imap_status_ok(*answer) || ascii_uppercase(answer->status).find("[ALREADYEXISTS]") !=
                                                       std::string::npos);
    };
    bool made = accepted(created);
    // Tried only after a real refusal; a lost answer says nothing about the dot. "Root/v1.2" is
    // then asked for as "Root/v1_2".
    if (created && !made && path.find('.') != std::string::npos) {
      // Some servers refuse "." inside names whatever their delimiter.
      std::string undotted = path;
      for (char& c : undotted)
        if (c == '.') c = '_';
      const std::string other = wire_mailbox(undotted);
      auto again = co_await prep_command(link, "CREATE " + other);
      made = accepted(again);
      // Only the wire name changes. Jobs, warnings and the maps keep the dotted path as their key.
      if (made) wire_names_[path] = other;
    }
    if (!made) {
      // The uploads into it fail item by item and name this answer.
      const std::string refusal = created ? one_line_text(created->status) : created.error().render();
      create_refusals_[path] = refusal;
      // Once preparation is given up, prep_command has already warned, and a warning per folder
      // would add nothing.
      if (spec_.warn && !prep_given_up()) spec_.warn("Could not create mailbox \"" + path + "\": " + refusal);
      co_return;
    }
  }
  co_await learn_validity(link, path);
}

asio::awaitable<void> ImapRoad::prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                               const std::string& relative, bool inherited) {
  if (prep.token.is_cancelled()) co_return;
  // Each entry ID is handled once, which also stops a folder tree that loops. Marking comes before
  // the trash test, so prepare_archive does not pick up a skipped trash folder again.
  if (!prep.visited.insert(folder.entry_id).second) co_return;
  if (prep.options.skip_trash && is_trash_folder_name(folder.display_name)) co_return;
  // An unselected folder is still walked, because a child may be selected on its own; the result
  // is passed down as the child's inherited value.
  const bool selected = folder_is_selected(folder, prep.options, inherited);
  const std::string root = imap_destination_root(spec_.destination_root);
  const std::string path = imap_target_path(root, relative, prep.options.preserve_folder_structure);
  // An empty folder gets a mailbox only when empty_folders asks for it. The job below is queued
  // even if creation failed, so its messages are reported as failures instead of vanishing.
  if (selected && (!folder.message_nids.empty() || prep.options.empty_folders)) co_await ensure_mailbox(*first_, path);
  if (selected && !folder.message_nids.empty())
    prep.jobs.push_back({prep.identity, folder.message_nids, folder.container_class, path, prep.handle});
  for (const IndexedFolder& child : folder.subfolders) {
    if (prep.token.is_cancelled()) co_return;
    const std::string name = imap_folder_name(child.display_name);
    // Below "Inbox", a child named "A/B" gives "Inbox/A_B": one level, not two.
    const std::string child_relative = relative.empty() ? name : relative + "/" + name;
    co_await prepare_folder(prep, child, child_relative, selected);
  }
}

asio::awaitable<void> ImapRoad::prepare_archive(ArchivePreparation prep) {
  co_await prepare_folder(prep, prep.archive.root, "", false);
  // Second pass for special folders that the walk did not visit. They are placed directly under
  // the destination root by their own name.
  for (std::string_view name : kMigrationSpecialFolders) {
    if (prep.token.is_cancelled()) co_return;
    const IndexedFolder* special = find_special_folder_by_name(prep.archive.root, name);
    if (!special || prep.visited.contains(special->entry_id)) continue;
    const std::string relative = imap_folder_name(special->display_name);
    co_await prepare_folder(prep, *special, relative, false);
  }
}

asio::awaitable<std::size_t> ImapRoad::open_upload_sessions(const CancellationToken& token) {
  // first_ is null from here on, so no folder can be prepared afterwards.
  pool_.add(std::move(first_));
  while (pool_.size() < spec_.max_sessions && !token.is_cancelled()) {
    std::unique_ptr<ImapLink> link = spec_.make_link();
    auto connected = co_await link->connect();
    // A server may allow fewer connections than asked for. If the fourth is refused, the run goes
    // on with three.
    if (!connected) break;
    pool_.add(std::move(link));
  }
  co_return std::max<std::size_t>(1, pool_.size());
}

// Sends the message once and reports one of three ends: ok, refused (the server answered, so
// complete is set and the connection is in step), or a fault with complete unset. literal_sent
// tells upload whether a fault may have left a stored copy.
asio::awaitable<ImapRoad::Attempt> ImapRoad::append_once(ImapLink& link, const MigrationItem& item,
                                                        const std::string& mime) {
  Attempt attempt;
  // A failed step of the exchange: the connection may be out of step.
  auto faulted = [&](const EngineError& error) {
    attempt.error = error.render();
    return attempt;
  };
  if (!link.connected()) {
    auto connected = co_await link.connect();
    if (!connected) co_return faulted(connected.error());
  }
  const std::optional<std::string> date = imap_internal_date(item.message);
  const std::string tag = link.next_tag();
  // The braces announce the exact byte count of the message, as in {2048}. The CRLF sent after it
  // ends the command and is not counted.
  const std::string line = tag + " APPEND " + wire_mailbox(item.target) + " " + imap_append_flags(item.message) +
                           (date ? " \"" + *date + "\"" : std::string()) + " {" + std::to_string(mime.size()) + "}";
  auto refused = [&](std::string status) {
    attempt.refused = true;
    attempt.complete = true;
    attempt.status = one_line_text(status);
    attempt.error = "IMAP server refused APPEND to \"" + item.target + "\" (" + tag + "): " + attempt.status;
    if (auto it = create_refusals_.find(item.target); it != create_refusals_.end())
      attempt.error += "; creating that mailbox was refused: " + it->second;
    return attempt;
  };
  auto written = co_await link.write_line(line);
  if (!written) co_return faulted(written.error());
  auto continuation = co_await link.read_continuation(tag);
  if (!continuation) co_return faulted(continuation.error());
  // Refused before the literal: nothing of the message was sent, and the connection can take the
  // next command.
  if (!continuation->ready) co_return refused(continuation->status);
  // Set before the write, because even a write that reports an error may have reached the server.
  attempt.literal_sent = true;
  // The literal and the end of the command in one write: a second small
  // write would wait for the server's delayed acknowledgement.
  auto sent = co_await link.write_bytes(mime + "\r\n");
  if (!sent) co_return faulted(sent.error());
  auto response = co_await link.read_response(tag);
  if (!response) co_return faulted(response.error());
  if (!imap_status_ok(*response)) co_return refused(response->status);
  attempt.ok = true;
  attempt.complete = true;
  // Kept as received, since stored_elsewhere reads the APPENDUID code out of it.
  attempt.status = response->status;
  co_return attempt;
}

// If the target has UIDVALIDITY 17 and the answer says APPENDUID 5 301, the message went
// elsewhere, and 5 is looked up to name the place. Without the code, or with the target's value
// unknown, nothing is claimed.
std::optional<std::string> ImapRoad::stored_elsewhere(const MigrationItem& item, std::string_view status) const {
  const auto code = parse_append_uid_code(status);
  if (!code) return std::nullopt;
  const auto asked = validity_of_.find(item.target);
  if (asked == validity_of_.end() || asked->second == code->validity) return std::nullopt;
  const auto where = mailbox_of_validity_.find(code->validity);
  const std::string place =
      where == mailbox_of_validity_.end() ? "a mailbox of UIDVALIDITY " + std::to_string(code->validity)
                                          : "\"" + where->second + "\"";
  return "The server stored a message for \"" + item.target + "\" in " + place + " (APPENDUID " +
         std::to_string(code->validity) + " " + code->uid + "), not where it was sent.";
}

// Looks for a copy with the same Message-ID and the same size in bytes. Whatever cannot be settled
// gives false, so in doubt the message is sent again instead of being taken as delivered.
asio::awaitable<bool> ImapRoad::copy_present(ImapLink& link, const MigrationItem& item, std::size_t size) {
  const std::optional<std::string> id = internet_message_id(item.message);
  if (!id) co_return false;
  if (!link.connected() && !(co_await link.connect())) co_return false;
  // EXAMINE opens the mailbox read-only, so the check changes no flags.
  auto examined = co_await command_in_step(link, "EXAMINE " + wire_mailbox(item.target));
  if (!examined || !imap_status_ok(*examined)) co_return false;
  const std::optional<std::string> quoted_id = imap_quoted(*id);
  if (!quoted_id) co_return false;
  auto found = co_await command_in_step(link, "UID SEARCH HEADER Message-ID " + *quoted_id);
  if (!found || !imap_status_ok(*found)) co_return false;
  const std::vector<std::string> uids = search_hits(found->untagged);
  if (uids.empty()) co_return false;
  std::string set;
  // Hits 4 and 17 become the set "4,17", which needs a single FETCH.
  for (const std::string& uid : uids) set += (set.empty() ? "" : ",") + uid;
  auto fetched = co_await command_in_step(link, "UID FETCH " + set + " (RFC822.SIZE)");
  if (!fetched || !imap_status_ok(*fetched)) co_return false;
  for (std::uint64_t s : fetched_sizes(fetched->untagged))
    if (s == size) co_return true;
  co_return false;
}

// Delivers one message on a leased session, retrying faults on a new connection. The lease ends
// with the coroutine and returns the session unless it was retired.
asio::awaitable<UploadOutcome> ImapRoad::upload(MigrationItem& item, const CancellationToken& token) {
  auto lease = pool_.take();
  if (!lease) co_return UploadOutcome::failure(lease.error());
  ImapLink& link = lease->link();
  auto built = build_mime_message(take_mime_message(item.message));
  if (!built) co_return UploadOutcome::failure(built.error().render());
  // Built once, so each retry sends the same bytes and copy_present compares against the same
  // size.
  const std::string mime = std::move(*built);
  bool check_first = item.uncertain;
  unsigned retries = 0;
  // The session faults this message got over, for its warning.
  std::string recovered;
  auto delivered = [&](std::string how) {
    UploadOutcome outcome = UploadOutcome::success();
    if (!recovered.empty())
      outcome.notes.push_back("Recovered from a server fault (" + recovered + "); the message " + how + ".");
    return outcome;
  };
  while (true) {
    if (token.is_cancelled()) co_return UploadOutcome::aborted();
    if (check_first && co_await copy_present(link, item, mime.size()))
      co_return delivered("was found in its mailbox");
    const Attempt attempt = co_await append_once(link, item, mime);
    if (attempt.ok) {
      // Strikes count failures in a row across messages, so a delivery clears them.
      lease->strikes() = 0;
      UploadOutcome outcome = delivered("was sent again on a new connection");
      if (auto note = stored_elsewhere(item, attempt.status)) {
        outcome.notes.push_back(*note);
        outcome.elsewhere = true;
      }
      co_return outcome;
    }
    // A cancelled run closes the connections under the running uploads.
    if (token.is_cancelled()) co_return UploadOutcome::aborted();
    // A server that may still be reading the literal, or about to answer,
    // is out of step: the connection is given up, not handed on.
    if (!attempt.complete && link.connected()) co_await link.logout();
    // Whether the message may have arrived all the same.
    const bool maybe_delivered = attempt.literal_sent && !attempt.complete;
    // The server's own answer is tried again only when it says so; a fault
    // of the session on a new connection, until the session is given up.
    const bool curable = !attempt.refused || is_connection_error(attempt.status) ||
                         (spec_.oauth && is_auth_error(attempt.status));
    // A refusal adds no strike, as the session itself works. With session_strikes at 3, three
    // faults in a row give up the session, even if they came from different messages.
    const bool give_up = !attempt.refused && ++lease->strikes() >= spec_.session_strikes;
    if (give_up || retries >= kMaxRetries || !curable) {
      // Last look before reporting a failure, since the server may have stored the message without
      // its answer arriving. It must come before retire, which destroys the link.
      const bool found = maybe_delivered && co_await copy_present(link, item, mime.size());
      if (give_up) {
        if (link.connected()) co_await link.logout();
        lease->retire("every connection was given up after " + std::to_string(spec_.session_strikes) +
                      " failures in a row (the last: " + attempt.error + ")");
      }
      if (found) {
        recovered = attempt.error;
        co_return delivered("was found in its mailbox");
      }
      co_return UploadOutcome::failure(attempt.error);
    }
    ++retries;
    recovered = attempt.error;
    // A curable refusal leaves the link open, but the retry still needs a new connection, for
    // instance to sign in again after an expired token.
    if (link.connected()) co_await link.logout();
    // The pause grows with the count: one retry_pause before the first retry, two before the
    // second.
    asio::steady_timer pause(co_await asio::this_coro::executor, spec_.retry_pause * retries);
    co_await pause.async_wait(asio::use_awaitable);
    auto reconnected = co_await link.connect();
    if (!reconnected) {
      // A session that cannot come back is given up; the others go on.
      const std::string text = "IMAP reconnect failed: " + reconnected.error().render();
      // The reason speaks of all connections because lost shows it only when no live session
      // remains.
      lease->retire("every connection was given up; the last could not connect again (" + text + ")");
      co_return UploadOutcome::failure(text);
    }
    // After an unanswered literal the next round searches before sending, to avoid a duplicate.
    // After a refusal, or a fault before the literal, it sends straight away.
    check_first = maybe_delivered;
  }
}

std::optional<std::string> ImapRoad::lost() const { return pool_.lost(); }

asio::awaitable<void> ImapRoad::logout() {
  // Still set when the run ended before open_upload_sessions took it over.
  if (first_ && first_->connected()) co_await first_->logout();
  first_.reset();
  co_await pool_.logout_all();
}

}  // namespace qx

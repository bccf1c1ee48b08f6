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

constexpr unsigned kMaxRetries = 2;

// The numbers after "* SEARCH".
std::vector<std::string> search_hits(const std::vector<std::string>& untagged) {
  std::vector<std::string> uids;
  for (const std::string& line : untagged) {
    if (!starts_with_ci(line, "* SEARCH")) continue;
    std::string_view rest = std::string_view(line).substr(8);
    while (!rest.empty()) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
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
    const std::string upper = ascii_uppercase(line);
    const std::size_t at = upper.find("RFC822.SIZE ");
    if (at == std::string::npos || upper.find(" FETCH ") == std::string::npos) continue;
    std::uint64_t value = 0;
    std::size_t i = at + 12;
    bool any = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && value < (1ull << 50)) {
      value = value * 10 + static_cast<unsigned>(line[i] - '0');
      ++i;
      any = true;
    }
    if (any) sizes.push_back(value);
  }
  return sizes;
}

}  // namespace

bool imap_status_ok(const ImapResponse& response) { return starts_with_ci(response.status, "OK"); }

std::optional<std::string> imap_quoted(std::string_view text) {
  auto quoted = imap_quote(text);
  if (!quoted) return std::nullopt;
  return *quoted;
}

asio::awaitable<Result<ImapResponse>> imap_command(ImapLink& link, std::string text) {
  const std::string tag = link.next_tag();
  const std::string line = tag + " " + text;
  auto written = co_await link.write_line(line);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await link.read_response(tag);
}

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

ImapConnectionPool::Lease::~Lease() {
  if (pool_ && link_) pool_->add(std::move(link_));
}

void ImapConnectionPool::add(std::unique_ptr<ImapLink> link) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(link));
}

std::size_t ImapConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::expected<ImapConnectionPool::Lease, std::string> ImapConnectionPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return std::unexpected(std::string("IMAP connection pool exhausted"));
  std::unique_ptr<ImapLink> link = std::move(idle_.back());
  idle_.pop_back();
  return Lease(this, std::move(link));
}

asio::awaitable<void> ImapConnectionPool::logout_all() {
  std::vector<std::unique_ptr<ImapLink>> links;
  {
    std::lock_guard lock(mutex_);
    links.swap(idle_);
  }
  for (auto& link : links)
    if (link->connected()) co_await link->logout();
}

std::string ImapRoad::wire_mailbox(std::string_view path) const {
  if (auto it = wire_names_.find(std::string(path)); it != wire_names_.end()) return it->second;
  // Names are sanitised and the root checked: nothing here holds CR, LF or NUL.
  return imap_quoted(imap_wire_path(path, delimiter_, spec_.encode_name)).value_or("\"\"");
}

asio::awaitable<std::expected<void, std::string>> ImapRoad::login() {
  if (auto bad = check_imap_destination_root(spec_.destination_root))
    co_return std::unexpected(spec_.label + " connection failed: " + *bad);
  first_ = spec_.make_link();
  auto connected = co_await first_->connect();
  if (!connected) co_return std::unexpected(spec_.label + " connection failed: " + connected.error().render());
  // The hierarchy delimiter, once per run; "/" when the server does not say.
  auto listed = co_await imap_command(*first_, "LIST \"\" \"\"");
  if (listed && imap_status_ok(*listed))
    if (auto delimiter = parse_list_delimiter(listed->untagged)) delimiter_ = *delimiter;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> ImapRoad::ensure_mailbox(ImapLink& link, const std::string& path) {
  if (!created_.insert(path).second) co_return;
  const std::string wire = wire_mailbox(path);
  bool exists = false;
  if (!link.connected()) (void)co_await link.connect();
  if (link.connected()) {
    auto listed = co_await imap_command(link, "LIST \"\" " + wire);
    if (listed && imap_status_ok(*listed))
      for (const std::string& line : listed->untagged) exists |= starts_with_ci(line, "* LIST");
  }
  if (exists) co_return;
  if (!link.connected()) (void)co_await link.connect();
  if (!link.connected()) co_return;
  // A refused CREATE is left to the uploads, which report it item by item.
  // Parents are created first: not every server makes them on its own.
  const std::string_view p(path);
  for (std::size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
    const std::string parent(p.substr(0, slash));
    if (created_.insert(parent).second) (void)co_await imap_command(link, "CREATE " + wire_mailbox(parent));
  }
  auto created = co_await imap_command(link, "CREATE " + wire);
  if (created && !imap_status_ok(*created) && path.find('.') != std::string::npos) {
    // Some servers refuse "." inside names whatever their delimiter.
    std::string undotted = path;
    for (char& c : undotted)
      if (c == '.') c = '_';
    const std::string other = wire_mailbox(undotted);
    auto again = co_await imap_command(link, "CREATE " + other);
    if (again && imap_status_ok(*again)) wire_names_[path] = other;
  }
}

asio::awaitable<void> ImapRoad::prepare_folder(ArchivePreparation& prep, const IndexedFolder& folder,
                                               const std::string& relative, bool inherited) {
  if (prep.token.is_cancelled()) co_return;
  if (!prep.visited.insert(folder.entry_id).second) co_return;
  if (prep.options.skip_trash && is_trash_folder_name(folder.display_name)) co_return;
  const bool selected = folder_is_selected(folder, prep.options, inherited);
  const std::string root = imap_destination_root(spec_.destination_root);
  const std::string path = imap_target_path(root, relative, prep.options.preserve_folder_structure);
  if (selected && (!folder.message_nids.empty() || prep.options.empty_folders)) co_await ensure_mailbox(*first_, path);
  if (selected && !folder.message_nids.empty())
    prep.jobs.push_back({prep.identity, folder.message_nids, folder.container_class, path, prep.handle});
  for (const IndexedFolder& child : folder.subfolders) {
    if (prep.token.is_cancelled()) co_return;
    const std::string name = imap_folder_name(child.display_name);
    const std::string child_relative = relative.empty() ? name : relative + "/" + name;
    co_await prepare_folder(prep, child, child_relative, selected);
  }
}

asio::awaitable<void> ImapRoad::prepare_archive(ArchivePreparation prep) {
  co_await prepare_folder(prep, prep.archive.root, "", false);
  for (std::string_view name : kMigrationSpecialFolders) {
    if (prep.token.is_cancelled()) co_return;
    const IndexedFolder* special = find_special_folder_by_name(prep.archive.root, name);
    if (!special || prep.visited.contains(special->entry_id)) continue;
    const std::string relative = imap_folder_name(special->display_name);
    co_await prepare_folder(prep, *special, relative, false);
  }
}

asio::awaitable<std::size_t> ImapRoad::open_upload_sessions(const CancellationToken& token) {
  pool_.add(std::move(first_));
  while (pool_.size() < spec_.max_sessions && !token.is_cancelled()) {
    std::unique_ptr<ImapLink> link = spec_.make_link();
    auto connected = co_await link->connect();
    if (!connected) break;
    pool_.add(std::move(link));
  }
  co_return std::max<std::size_t>(1, pool_.size());
}

asio::awaitable<Result<void>> ImapRoad::append_once(ImapLink& link, const MigrationItem& item,
                                                    const std::string& mime, bool& literal_sent, bool& complete) {
  literal_sent = false;
  complete = false;
  if (!link.connected()) {
    auto connected = co_await link.connect();
    if (!connected) co_return std::unexpected(connected.error());
  }
  const std::optional<std::string> date = imap_internal_date(item.message);
  const std::string tag = link.next_tag();
  const std::string line = tag + " APPEND " + wire_mailbox(item.target) + " " + imap_append_flags(item.message) +
                           (date ? " \"" + *date + "\"" : std::string()) + " {" + std::to_string(mime.size()) + "}";
  auto written = co_await link.write_line(line);
  if (!written) co_return std::unexpected(written.error());
  // The continuation; untagged lines a server sends before it are skipped,
  // the tagged answer ends the attempt.
  while (true) {
    auto reply = co_await link.read_line();
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->starts_with("+")) break;
    if (reply->starts_with("* ")) continue;
    complete = starts_with_ci(*reply, tag + " ");
    co_return std::unexpected(EngineError::protocol("IMAP server rejected literal continuation: " + *reply));
  }
  literal_sent = true;
  // The literal and the end of the command in one write: a second small
  // write would wait for the server's delayed acknowledgement.
  auto sent = co_await link.write_bytes(mime + "\r\n");
  if (!sent) co_return std::unexpected(sent.error());
  auto response = co_await link.read_response(tag);
  if (!response) co_return std::unexpected(response.error());
  complete = true;
  if (response->status.size() >= 2 && imap_status_ok(*response)) co_return Result<void>{};
  co_return std::unexpected(EngineError::protocol("IMAP command 'APPEND " + item.target + "' (" + tag +
                                                  ") failed: " + response->status));
}

asio::awaitable<bool> ImapRoad::copy_present(ImapLink& link, const MigrationItem& item, std::size_t size) {
  const std::optional<std::string> id = internet_message_id(item.message);
  if (!id) co_return false;
  if (!link.connected() && !(co_await link.connect())) co_return false;
  auto examined = co_await imap_command(link, "EXAMINE " + wire_mailbox(item.target));
  if (!examined || !imap_status_ok(*examined)) co_return false;
  const std::optional<std::string> quoted_id = imap_quoted(*id);
  if (!quoted_id) co_return false;
  auto found = co_await imap_command(link, "UID SEARCH HEADER Message-ID " + *quoted_id);
  if (!found || !imap_status_ok(*found)) co_return false;
  const std::vector<std::string> uids = search_hits(found->untagged);
  if (uids.empty()) co_return false;
  std::string set;
  for (const std::string& uid : uids) set += (set.empty() ? "" : ",") + uid;
  auto fetched = co_await imap_command(link, "UID FETCH " + set + " (RFC822.SIZE)");
  if (!fetched || !imap_status_ok(*fetched)) co_return false;
  for (std::uint64_t s : fetched_sizes(fetched->untagged))
    if (s == size) co_return true;
  co_return false;
}

asio::awaitable<UploadOutcome> ImapRoad::upload(MigrationItem& item, const CancellationToken& token) {
  auto lease = pool_.take();
  if (!lease) co_return UploadOutcome::failure(lease.error());
  ImapLink& link = lease->link();
  auto built = build_mime_message(take_mime_message(item.message));
  if (!built) co_return UploadOutcome::failure(built.error().render());
  const std::string mime = std::move(*built);
  bool check_first = item.uncertain;
  unsigned retries = 0;
  while (true) {
    if (token.is_cancelled()) co_return UploadOutcome::aborted();
    if (check_first && co_await copy_present(link, item, mime.size())) co_return UploadOutcome::success();
    bool literal_sent = false;
    bool complete = false;
    auto appended = co_await append_once(link, item, mime, literal_sent, complete);
    if (appended) co_return UploadOutcome::success();
    // A cancelled run closes the connections under the running uploads.
    if (token.is_cancelled()) co_return UploadOutcome::aborted();
    const std::string text = appended.error().render();
    // A server that may still be reading the literal, or about to answer,
    // is out of step: the connection is given up, not handed on.
    if (!complete && link.connected()) co_await link.logout();
    // Whether the message may have arrived all the same.
    const bool maybe_delivered = literal_sent && !complete;
    const bool curable = is_connection_error(text) || (spec_.oauth && is_auth_error(text));
    if (retries >= kMaxRetries || !curable) {
      if (maybe_delivered && co_await copy_present(link, item, mime.size())) co_return UploadOutcome::success();
      co_return UploadOutcome::failure(text);
    }
    ++retries;
    if (link.connected()) co_await link.logout();
    asio::steady_timer pause(co_await asio::this_coro::executor, spec_.retry_pause * retries);
    co_await pause.async_wait(asio::use_awaitable);
    auto reconnected = co_await link.connect();
    if (!reconnected) co_return UploadOutcome::failure("IMAP reconnect failed: " + reconnected.error().render());
    check_first = maybe_delivered;
  }
}

asio::awaitable<void> ImapRoad::logout() {
  if (first_ && first_->connected()) co_await first_->logout();
  first_.reset();
  co_await pool_.logout_all();
}

}  // namespace qx

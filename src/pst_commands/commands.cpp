#include "src/pst_commands/commands.h"

#include <mutex>

#include "engine/common/text_util.h"
#include "engine/messaging/folder_contents.h"
#include "engine/messaging/indexed.h"
#include "engine/messaging/indexed_ops.h"
#include "engine/messaging/read_flag_writer.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/pst_commands/attachment_files.h"
#include "src/pst_commands/browsing_records.h"
#include "src/pst_commands/disk_space_command.h"
#include "src/pst_commands/message_detail.h"
#include "src/recovery/open_archive.h"
#include "src/recovery/path_text.h"
#include "src/recovery/recovery_job.h"
#include "src/recovery/session_state.h"

namespace qx {
namespace {

using json = nlohmann::json;

json error_reply(std::string text) { return {{"error", std::move(text)}}; }

// Serialises rewrites of archive files: two read-status commands never
// rewrite archives at the same time.
std::mutex& write_back_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Sends `records` as PROGRESS_JSON lines of at most `size` records each.
void send_batches(const AppHandle& app, std::string_view type, std::string_view list_key, const std::string& pst_path,
                  json records, std::size_t size) {
  for (std::size_t start = 0; start < records.size(); start += size) {
    json batch = json::array();
    for (std::size_t i = start; i < std::min(records.size(), start + size); ++i) batch.push_back(std::move(records[i]));
    emit_progress_json(app, {{"type", std::string(type)}, {"pstPath", pst_path}, {std::string(list_key), std::move(batch)}});
  }
}

// Node types of messages (normal and folder-associated). Other nodes that a
// key may name, folders above all, are not messages.
bool names_a_message(const IndexedStore& store, std::string_view key) {
  auto nid = store.resolve_item_key(key);
  if (!nid) return true;  // the reader answers "none" itself
  const std::uint32_t type = *nid & 0x1F;
  return type == 0x04 || type == 0x08;
}

std::optional<Result<OutlookMessage>> read_message(const IndexedStore& store, const std::string& key) {
  if (!names_a_message(store, key)) return std::nullopt;
  return store.read_message_by_key(key);
}

// The outcome of loading one message by key on the blocking pool.
struct LoadedMessage {
  std::shared_ptr<IndexedStore> store;
  std::optional<OutlookMessage> message;
  std::string error;  // a reply text when the message could not be had
};

asio::awaitable<LoadedMessage> open_and_load(EngineState& engine, const ProgressReporter& reporter,
                                             const std::string& pst_path, const std::string& entry_id,
                                             bool is_corrupt, std::string_view task_label) {
  LoadedMessage loaded;
  auto store = co_await open_pst_or_recover(pst_path, std::nullopt, engine, reporter, std::nullopt, is_corrupt);
  if (!store) {
    loaded.error = store.error();
    co_return loaded;
  }
  loaded.store = *store;
  std::shared_ptr<IndexedStore> held = *store;
  auto job = [held, entry_id] { return read_message(*held, entry_id); };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  if (!outcome) {
    loaded.error = std::string(task_label) + " task error: " + outcome.error();
  } else if (!*outcome) {
    loaded.error = "Message not found: " + entry_id;
  } else if (!**outcome) {
    loaded.error = (**outcome).error().render();
  } else {
    loaded.message = std::move(***outcome);
  }
  co_return loaded;
}

}  // namespace

asio::awaitable<json> list_folders_command(std::string pst_path, std::optional<CancellationToken> token,
                                           EngineState& engine, const ProgressReporter& reporter,
                                           std::optional<ScanMode> scan_mode, bool is_corrupt) {
  auto store = co_await open_pst_or_recover(pst_path, token, engine, reporter, scan_mode, is_corrupt);
  if (!store) co_return error_reply(store.error());
  const IndexedFolder& root = (*store)->root;
  co_return json{{"name", root.display_name}, {"folders", folders_to_tree(root.subfolders)}};
}

asio::awaitable<json> list_folders_streaming_command(std::string pst_path, std::optional<CancellationToken> token,
                                                     EngineState& engine, const ProgressReporter& reporter,
                                                     std::optional<ScanMode> scan_mode, bool is_corrupt) {
  auto store = co_await open_pst_or_recover(pst_path, token, engine, reporter, scan_mode, is_corrupt);
  if (!store) co_return error_reply(store.error());
  const IndexedFolder& root = (*store)->root;
  const std::filesystem::path path(pst_path);
  std::string name = lossy_path_text(path.filename());
  if (name.empty()) name = utf8_sanitize(pst_path);

  std::vector<json> records;
  records.push_back(
      {{"name", name}, {"entry_id", root.entry_id}, {"count", root.message_nids.size()}, {"parent_id", "ROOT"}, {"is_root", true}});
  collect_folder_summaries(root.subfolders, root.entry_id, records);
  send_batches(reporter.app(), "folders_batch", "folders", pst_path, json(std::move(records)), kFolderBatchSize);
  co_return json{{"success", true}, {"pstPath", pst_path}};
}

asio::awaitable<json> list_messages_command(std::string pst_path, std::string folder_key, std::uint64_t skip,
                                            std::uint64_t take, bool is_corrupt, EngineState& engine,
                                            const ProgressReporter& reporter) {
  auto opened = co_await open_pst_or_recover(pst_path, std::nullopt, engine, reporter, std::nullopt, is_corrupt);
  if (!opened) co_return error_reply(opened.error());
  std::shared_ptr<IndexedStore> store = *opened;
  const IndexedFolder* folder = find_folder(*store, folder_key);
  if (folder == nullptr) co_return json{{"success", true}, {"count", 0}};
  const std::uint64_t total = folder->message_nids.size();

  // The folder lives in the store's tree, which never changes; the job keeps
  // the store alive even when the cache evicts it meanwhile.
  auto job = [store, folder, skip, take] { return list_folder_contents(*store, *folder, skip, take); };
  auto page = co_await run_blocking(*engine.blocking_pool, job);
  if (!page) co_return error_reply("List messages task error: " + page.error());
  if (!*page) co_return error_reply((*page).error().render());
  json summaries = messages_to_summaries(**page, pst_path);
  const std::size_t count = summaries.size();
  send_batches(reporter.app(), "messages_batch", "messages", pst_path, std::move(summaries), kMessageBatchSize);
  co_return json{{"success", true}, {"count", count}, {"total_count", total}};
}

asio::awaitable<json> get_message_command(std::string pst_path, std::string entry_id, bool is_corrupt,
                                          EngineState& engine, const ProgressReporter& reporter) {
  auto opened = co_await open_pst_or_recover(pst_path, std::nullopt, engine, reporter, std::nullopt, is_corrupt);
  if (!opened) co_return error_reply(opened.error());
  std::shared_ptr<IndexedStore> store = *opened;
  // Loading and assembling (S/MIME check, HTML and hex view) both run on the
  // blocking pool, off the command threads.
  using Built = std::variant<json, std::string>;  // detail, or the reply's error text
  auto job = [store, entry_id]() -> Built {
    auto loaded = read_message(*store, entry_id);
    if (!loaded) return "Message not found: " + entry_id;
    if (!*loaded) return loaded->error().render();
    return build_message_detail(**loaded);
  };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  if (!outcome) co_return error_reply("Get message task error: " + outcome.error());
  if (auto* text = std::get_if<std::string>(&*outcome)) co_return error_reply(std::move(*text));
  co_return std::get<json>(std::move(*outcome));
}

asio::awaitable<json> preview_attachment_command(std::string pst_path, std::string entry_id,
                                                 std::uint64_t attachment_index, EngineState& engine,
                                                 const ProgressReporter& reporter, bool is_corrupt) {
  LoadedMessage loaded = co_await open_and_load(engine, reporter, pst_path, entry_id, is_corrupt, "Preview attachment");
  if (!loaded.message) co_return error_reply(loaded.error);
  if (attachment_index >= loaded.message->attachments.size()) co_return error_reply("Attachment index out of range");
  co_return attachment_preview_reply(loaded.message->attachments[attachment_index]);
}

asio::awaitable<json> save_attachment_command(std::string pst_path, std::string entry_id, std::string save_path,
                                              std::uint64_t attachment_index, EngineState& engine,
                                              const ProgressReporter& reporter, bool is_corrupt) {
  LoadedMessage loaded = co_await open_and_load(engine, reporter, pst_path, entry_id, is_corrupt, "Save attachment");
  if (!loaded.message) co_return error_reply(loaded.error);
  if (attachment_index >= loaded.message->attachments.size()) co_return error_reply("Attachment index out of range");
  auto attachment = std::make_shared<MailAttachment>(std::move(loaded.message->attachments[attachment_index]));
  auto job = [attachment, save_path] { return save_attachment_bytes(*attachment, save_path); };
  auto written = co_await run_blocking(*engine.blocking_pool, job);
  if (!written) co_return error_reply("Save attachment task error: " + written.error());
  if (!*written) co_return error_reply((*written).error().render());
  // A folder as SavePath receives the file under the attachment's own
  // (made safe) name: the reply names the file actually written.
  const std::filesystem::path& file = **written;
  co_return json{{"success", true}, {"path", file == std::filesystem::path(save_path) ? save_path : lossy_path_text(file)}};
}

asio::awaitable<json> set_read_status_command(std::string pst_path, std::string entry_id, EngineState& engine,
                                              const ProgressReporter& reporter, bool is_read, bool is_corrupt) {
  if (is_blank_text(pst_path) || is_blank_text(entry_id)) co_return error_reply("PstPath and EntryId are required.");
  std::shared_ptr<ArchiveSessionState> state = engine.session_state;
  set_read_override(*state, pst_path, entry_id, is_read);

  const AppHandle app = reporter.app();
  // A recovery this command has to run is a side job: it leaves the
  // listing slot alone, and cancel_command reaches it.
  std::optional<EngineJob> recovery_job;
  if (is_corrupt) {
    bool recorded = false;
    {
      SessionLock lock(*state);
      auto it = state->recovered_primary_volume.find(pst_path);
      recorded = !lock.poisoned() && it != state->recovered_primary_volume.end() && has_metadata(it->second);
    }
    if (!recorded) recovery_job = engine.side_recoveries.begin();
  }
  std::optional<CancellationToken> token;
  if (recovery_job) token = recovery_job->token;
  // Everything that touches files (a recovery when the archive is damaged,
  // the rewrite of a healthy one) runs on the blocking pool.
  auto job = [state, pst_path, entry_id, is_read, is_corrupt, app, token]() -> bool {
    auto holder = recover_to_volumes(*state, pst_path, is_corrupt, /*deep=*/false, app, token);
    if (!holder || is_corrupt) return false;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(*holder, ec);
    if (ec || size > kReadFlagRewriteLimit) return false;
    // A file nobody may write is left alone, even when the process could
    // write it anyway (run as root): the override holds the flag.
    using std::filesystem::perms;
    const perms mode = std::filesystem::status(*holder, ec).permissions();
    if (ec || (mode & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none) return false;
    // The flag is patched in place: cached stores stay valid (an in-memory
    // copy keeps the old bit, which the override already masks).
    std::lock_guard lock(write_back_mutex());
    return write_back_read_flag(*holder, entry_id, is_read);
  };
  auto rewritten = co_await run_blocking(*engine.blocking_pool, job);
  if (recovery_job) engine.side_recoveries.finish(recovery_job->number);
  co_return json{{"success", true}, {"is_read", is_read}, {"persisted", rewritten && *rewritten}};
}

void register_pst_commands(EngineCommandRegistry& registry) {
  registry.add("list-folders", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await list_folders_command(ctx.request.PstPath, ctx.token, ctx.engine, ctx.reporter,
                                            ctx.args.scan_mode, ctx.request.IsCorrupt);
  });
  registry.add("list-folders-streaming", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await list_folders_streaming_command(ctx.request.PstPath, ctx.token, ctx.engine, ctx.reporter,
                                                      ctx.args.scan_mode, ctx.request.IsCorrupt);
  });
  registry.add("list-messages", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await list_messages_command(ctx.request.PstPath, ctx.args.folder_key, ctx.request.Skip,
                                             ctx.request.Take, ctx.request.IsCorrupt, ctx.engine, ctx.reporter);
  });
  registry.add("get-message", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await get_message_command(ctx.request.PstPath, ctx.request.EntryId, ctx.request.IsCorrupt,
                                           ctx.engine, ctx.reporter);
  });
  registry.add("preview-attachment", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await preview_attachment_command(ctx.request.PstPath, ctx.request.EntryId,
                                                  ctx.request.AttachmentIndex, ctx.engine, ctx.reporter,
                                                  ctx.request.IsCorrupt);
  });
  registry.add("save-attachment", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await save_attachment_command(ctx.request.PstPath, ctx.request.EntryId, ctx.request.SavePath,
                                               ctx.request.AttachmentIndex, ctx.engine, ctx.reporter,
                                               ctx.request.IsCorrupt);
  });
  registry.add("set-read-status", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await set_read_status_command(ctx.request.PstPath, ctx.request.EntryId, ctx.engine, ctx.reporter,
                                               ctx.request.IsRead, ctx.request.IsCorrupt);
  });
  registry.add("check-disk-space", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return check_disk_space_command(ctx.request.SavePath);
  });
}

}  // namespace qx

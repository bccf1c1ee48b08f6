#include "src/migrate_commands/thunderbird_export.h"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/names.h"
#include "engine/common/output_open.h"
#include "engine/common/text_util.h"
#include "engine/ndb/source.h"
#include "engine/mail_api/item_details.h"
#include "engine/mail_docs/mbox_entry.h"
#include "engine/mail_docs/mbox_writer.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/run_hold.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/export_commands/export_walk.h"
#include "src/migrate_commands/checkpoint_places.h"
#include "src/migrate_commands/folder_selection.h"
#include "src/migrate_commands/migration_keys.h"
#include "src/migrate_commands/thunderbird_profiles.h"
#include "src/recovery/open_archive.h"

namespace qx {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kBatch = 24;
// The folder key of the single MBOX file.
constexpr std::uint64_t kSingleFileKey = 0;

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

std::uint64_t folder_key_of(std::string_view folder_path) { return sha1_key64(ascii_lowercase(folder_path)); }

std::optional<std::uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

struct ThunderbirdRun {
  const ExportFilters& options;
  ExportFilters item_options;
  bool with_attachments = true;
  const ProgressReporter& reporter;
  const CancellationToken& token;
  MboxWriter& writer;
  CheckpointLog& log;
  std::unordered_set<std::uint64_t> duplicates;
  std::uint64_t exported = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  RunHold hold;  // where a test stops the run part-way
  // Folder files a failed batch could not be cut back in: not written again.
  std::set<fs::path> broken_files;

  std::string first_failure;  // the text of the first failure

  bool cancelled() const { return token.is_cancelled(); }
  void warn(std::string_view text) const { emit_status(reporter.app(), "[Thunderbird Warning] " + std::string(text)); }
  void fail(std::uint64_t n, const std::string& text) {
    failed += n;
    if (first_failure.empty()) first_failure = text;
    warn(text);
  }
};

struct ArchiveWalk {
  const IndexedStore& store;
  const SharedPstSource& source;
  std::string identity;
  std::unordered_set<std::string> visited;
};

// Cuts each folder file back to where the first message of an interrupted
// run's open intents began, then withdraws those intents: the messages are
// known to be absent now and are written again.
void cut_back_open_intents(MboxWriter& writer, CheckpointLog& log, const fs::path& single_file) {
  const auto intents = log.open_intents();
  if (intents.empty()) return;
  std::unordered_map<std::uint64_t, std::uint64_t> cut;  // folder key -> smallest size
  std::vector<std::uint64_t> keys;
  for (const auto& [key, intent] : intents) {
    keys.push_back(key);
    if (!intent.size || !intent.folder_key) continue;
    auto [it, fresh] = cut.emplace(*intent.folder_key, *intent.size);
    if (!fresh) it->second = std::min(it->second, *intent.size);
  }
  auto cut_file = [](const fs::path& path, std::uint64_t size) {
    const auto now = file_size_of(path);
    if (now && *now > size) (void)truncate_no_follow(path, static_cast<off_t>(size));
  };
  if (writer.flat()) {
    if (auto it = cut.find(kSingleFileKey); it != cut.end()) cut_file(single_file, it->second);
  } else {
    for (const auto& [lower_path, entry] : writer.folders()) {
      if (auto it = cut.find(folder_key_of(lower_path)); it != cut.end()) cut_file(entry.mbox_path, it->second);
    }
  }
  log.clear_intents(keys);
}

// One decoded message on its way to its folder file.
struct BatchItem {
  Nid nid = 0;
  std::optional<OutlookMessage> message;
  std::string error;
  bool filtered = false;
  std::string entry;  // the MBOX entry, prepared on a worker thread
  bool prepared = false;
};

// Messages whose attachments exceed this are written straight from the
// message on the writer thread instead of as one prepared text.
constexpr std::uint64_t kPreparedEntryLimit = 4ull << 20;

void prepare_entry(BatchItem& item, const ThunderbirdRun& run) {
  OutlookMessage& message = *item.message;
  if (is_outside_export_filters(message, run.item_options, run.with_attachments)) {
    item.filtered = true;
    return;
  }
  if (run.options.exclude_attachments) message.attachments.clear();
  render_item_details_text(message);
  std::uint64_t bytes = 0;
  for (const MailAttachment& a : message.attachments) bytes += a.content.size();
  if (bytes > kPreparedEntryLimit) return;
  const MimeMessage mime = take_mime_message(message);
  // A message whose text cannot be built here goes the streamed way on the
  // writer thread, which reports its error.
  auto entry = mbox_entry_text(message, mime);
  if (!entry) return;
  item.entry = std::move(*entry);
  item.prepared = true;
}

// Decodes a batch in parallel (and prepares its entries), then appends the
// accepted messages to the folder file in their order: an intent with the
// file's size goes to the log before each message, the keys after the batch.
std::vector<BatchItem> decode_batch(const ThunderbirdRun& run, const ArchiveWalk& walk, const IndexedFolder& folder,
                                    std::span<const Nid> batch) {
  std::vector<BatchItem> items(batch.size());
  tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
    auto [nid, message] =
        load_message_by_nid(walk.source, walk.store, batch[i], folder.container_class, run.with_attachments);
    items[i].nid = nid;
    if (!message) {
      items[i].error = message.error().render();
      return;
    }
    items[i].message = std::move(*message);
    prepare_entry(items[i], run);
  });
  return items;
}

// `entry` is the folder's entry, or why it could not be prepared.
void write_batch(ThunderbirdRun& run, ArchiveWalk& walk, std::vector<BatchItem>& items,
                 const std::optional<std::string>& folder_path, const Result<MboxFolderEntry>& entry,
                 const fs::path& single_file) {

  const fs::path* file_path = folder_path ? (entry ? &entry->mbox_path : nullptr) : &single_file;
  const std::uint64_t folder_key = folder_path && entry ? folder_key_of(entry->folder_path) : kSingleFileKey;

  struct Accepted {
    BatchItem* item;
    MessageKeys keys;
  };
  std::vector<Accepted> accepted;
  for (BatchItem& item : items) {
    if (run.cancelled()) break;
    if (!item.message) {
      run.fail(1, "Extract failed: " + item.error);
      continue;
    }
    if (item.filtered) continue;
    auto keys = prepare_message_keys(*item.message, run.item_options, run.options.exclude_duplicates, walk.identity,
                                     item.nid, run.log, run.duplicates, run.with_attachments);
    if (!keys) continue;
    if (!run.options.exclude_duplicates) keys->duplicate.reset();
    accepted.push_back({&item, *keys});
  }
  if (accepted.empty()) return;

  auto fail_all = [&](const std::string& text) {
    for (const Accepted& a : accepted)
      if (a.keys.duplicate) run.duplicates.erase(*a.keys.duplicate);
    run.fail(accepted.size(), text);
  };
  if (!file_path) return fail_all(entry.error().render());
  if (run.broken_files.contains(*file_path))
    return fail_all("Folder file was left unusable by an earlier write failure: " + file_path->string());
  auto file = BufferedFile::open(*file_path, OpenMode::Append);
  if (!file) return fail_all(file.error().render());
  const std::uint64_t offset = file_size_of(*file_path).value_or(0);
  MboxStream stream{std::move(*file), 0};

  // The intents go to the log before any byte of the batch reaches the file;
  // they all name where the batch begins.
  std::vector<std::uint64_t> keys;
  for (const Accepted& a : accepted) keys.push_back(a.keys.checkpoint);
  run.log.record_intents(keys, {.size = offset, .folder_key = folder_key});

  std::optional<std::string> failure;
  for (const Accepted& a : accepted) {
    auto done = a.item->prepared ? stream.write(a.item->entry) : write_mbox_message(stream, *a.item->message);
    if (!done) {
      failure = done.error().render();
      break;
    }
  }
  if (auto closed = stream.file.close(); !closed && !failure) failure = closed.error().render();
  if (failure) {
    // Nothing of the batch counts: the file goes back to where the batch
    // began, so that no later batch lands behind a torn entry.
    if (truncate_no_follow(*file_path, static_cast<off_t>(offset)) == 0) run.log.clear_intents(keys);
    else run.broken_files.insert(*file_path);
    return fail_all(*failure);
  }
  if (folder_path && run.writer.options().write_summaries) (void)ensure_mork_summary(*file_path);
  std::vector<std::uint64_t> pending;
  for (const Accepted& a : accepted) {
    pending.push_back(a.keys.checkpoint);
    if (a.keys.duplicate) pending.push_back(*a.keys.duplicate);
    ++run.exported;
    run.reporter.report(run.exported, run.total);
  }
  run.log.append_keys(pending);
  run.hold.stop_here(run.exported, run.total, run.reporter, run.token);
}

void write_thunderbird_folder(ThunderbirdRun& run, ArchiveWalk& walk, const IndexedFolder& folder,
                              const std::string& folder_path, bool inherited, const fs::path& single_file) {
  if (run.cancelled()) return;
  if (!walk.visited.insert(folder.entry_id).second) return;
  if (run.options.skip_trash && is_trash_folder_name(folder.display_name)) return;
  const bool selected = folder_is_selected(folder, run.options, inherited);
  const bool tree = !run.writer.flat();
  if (selected) {
    Result<MboxFolderEntry> entry =
        fail(EngineError::invalid_operation("Folder file could not be prepared: " + folder_path));
    if (tree && (!folder.message_nids.empty() || run.options.empty_folders)) {
      entry = run.writer.write_mbox_tree(folder_path);
    }
    if (!folder.message_nids.empty()) {
      std::vector<Nid> remaining;
      for (Nid nid : folder.message_nids)
        if (!run.log.contains(checkpoint_key(walk.identity, nid))) remaining.push_back(nid);
      const std::optional<std::string> target = tree ? std::optional<std::string>(folder_path) : std::nullopt;
      // The next batch is decoded while the current one is written.
      auto batch_at = [&](std::size_t at) {
        return std::span<const Nid>(remaining).subspan(at, std::min(kBatch, remaining.size() - at));
      };
      std::vector<BatchItem> current = decode_batch(run, walk, folder, batch_at(0));
      for (std::size_t at = 0; at < remaining.size() && !run.cancelled(); at += kBatch) {
        std::vector<BatchItem> next;
        tbb::task_group ahead;
        if (at + kBatch < remaining.size())
          ahead.run([&] { next = decode_batch(run, walk, folder, batch_at(at + kBatch)); });
        write_batch(run, walk, current, target, entry, single_file);
        ahead.wait();
        current = std::move(next);
      }
    }
  }
  for (const IndexedFolder& child : folder.subfolders) {
    if (run.cancelled()) return;
    const std::string child_path = tree ? folder_path + "/" + sanitize_folder_name(child.display_name) : folder_path;
    write_thunderbird_folder(run, walk, child, child_path, selected, single_file);
  }
}

}  // namespace

json migrate_pst_to_thunderbird(const std::vector<std::shared_ptr<IndexedStore>>& archives,
                                const ExportFilters& options, const fs::path& base_folder,
                                const std::string& destination, const ProgressReporter& reporter,
                                const CancellationToken& token) {
  const std::uint64_t total = count_items_to_migrate(archives, options);
  CheckpointLog log = CheckpointLog::open(thunderbird_checkpoint_path(base_folder, destination),
                                          options.incremental_backup);
  const fs::path single_file = base_folder / destination;
  MboxWriterOptions writer_options;
  writer_options.write_summaries = true;
  Result<MboxWriter> writer = options.preserve_folder_structure
                                  ? MboxWriter::open(base_folder, writer_options)
                                  : MboxWriter::create(single_file, {.use_sbd_hierarchy = false});
  if (!writer) return error_reply("Thunderbird Export Error: " + writer.error().render());
  cut_back_open_intents(*writer, log, single_file);

  ThunderbirdRun run{options, item_filter_options(options), attachments_wanted(options), reporter, token,
                     *writer, log};
  run.total = total;
  run.hold = RunHold::take_armed();
  for (const auto& store : archives) {
    if (run.cancelled()) break;
    auto source = open_shared_pst_source(store->input);
    if (!source) {
      run.fail(1, "Failed to open archive reader.");
      continue;
    }
    ArchiveWalk walk{*store, *source, source_identity(*store), {}};
    write_thunderbird_folder(run, walk, store->root, destination, false, single_file);
    for (std::string_view name : kMigrationSpecialFolders) {
      if (run.cancelled()) break;
      const IndexedFolder* special = find_special_folder_by_name(store->root, name);
      if (!special || walk.visited.contains(special->entry_id)) continue;
      write_thunderbird_folder(run, walk, *special, destination + "/" + sanitize_folder_name(special->display_name),
                               false, single_file);
    }
  }
  log.close(!run.cancelled() && run.failed == 0);
  if (run.cancelled()) return error_reply("Thunderbird export cancelled by user.");
  // A run with failures says how many of the messages it tried were
  // written; one that wrote none of them is an error.
  const std::string tried = std::to_string(run.exported + run.failed);
  const std::string failures = "; " + std::to_string(run.failed) + " failed: " + run.first_failure;
  if (run.failed > 0 && run.exported == 0)
    return error_reply("Thunderbird export failed: 0 of " + tried + " messages written" + failures);
  reporter.report(std::max(run.exported, total), total == 0 ? 1 : total);
  if (run.failed > 0)
    return json{{"success", true},
                {"message", "Exported " + std::to_string(run.exported) + " of " + tried + " messages to Thunderbird" +
                                failures}};
  return json{{"success", true},
              {"message", "Successfully exported " + std::to_string(run.exported) + " messages to Thunderbird."}};
}

asio::awaitable<json> export_thunderbird_command(EngineCommandContext& ctx) {
  const CommandRequest& request = ctx.request;
  const ExportFilters options = ExportFilters::from_query(request.Query);
  const std::vector<std::string> paths = source_archive_paths(request.PstPath, options);
  if (paths.empty()) co_return error_reply("Source PST path is required.");
  const std::string& profile_text = ctx.args.profile_folder;
  if (is_blank_text(profile_text)) co_return error_reply("Thunderbird profile path is required.");
  const fs::path profile(profile_text);
  // A running client rewrites its folder files and summaries behind us.
  if (thunderbird_profile_in_use(profile)) co_return error_reply(std::string(kThunderbirdInUse));
  const fs::path base = thunderbird_base_folder(profile);
  {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) co_return error_reply("Thunderbird Export Error: " + IoError::from_error_code(ec).message);
  }
  const std::string destination = thunderbird_destination_name(request.FolderName);
  emit_status(ctx.app, "Opening PST index for Thunderbird export...");

  const CancellationToken token = ctx.token.value_or(CancellationToken());
  std::vector<std::shared_ptr<IndexedStore>> stores;
  for (const std::string& path : paths) {
    if (token.is_cancelled()) co_return error_reply("Thunderbird export cancelled by user.");
    OpenStoreResult opened =
        co_await open_pst_or_recover(path, ctx.token, ctx.engine, ctx.reporter, std::nullopt, request.IsCorrupt);
    if (!opened && token.is_cancelled()) co_return error_reply("Thunderbird export cancelled by user.");
    if (!opened) co_return error_reply("Thunderbird Export Error: " + opened.error());
    stores.push_back(std::move(*opened));
  }
  const ProgressReporter reporter = ctx.reporter;
  auto job = [stores = std::move(stores), options, base, destination, reporter, token]() -> json {
    return migrate_pst_to_thunderbird(stores, options, base, destination, reporter, token);
  };
  auto outcome = co_await run_blocking(*ctx.engine.blocking_pool, job);
  if (!outcome) co_return error_reply("Thunderbird export task failed: " + outcome.error());
  co_return std::move(*outcome);
}

}  // namespace qx

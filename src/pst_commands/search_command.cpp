#include "src/pst_commands/search_command.h"

#include "engine/common/text_util.h"
#include "engine/messaging/indexed.h"
#include "engine/search/search_messages.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/pst_commands/browsing_records.h"
#include "src/recovery/index_build.h"
#include "src/recovery/open_archive.h"
#include "src/recovery/workspace.h"

namespace qx {
namespace {

using json = nlohmann::json;

bool names_all_folders(std::string_view folder_name) {
  const std::string_view trimmed = trim_text(folder_name);
  if (trimmed.empty()) return true;
  const std::string lower = ascii_lowercase(trimmed);
  return lower == "__all__" || lower == "all";
}

}  // namespace

asio::awaitable<json> search_messages_command(std::string pst_path, std::string folder_name, std::string query,
                                              std::uint64_t take, bool is_corrupt,
                                              std::optional<CancellationToken> token, EngineState& engine,
                                              const ProgressReporter& reporter) {
  auto cancelled = [token] { return token && token->is_cancelled(); };
  if (cancelled() || is_blank_text(query)) co_return json::array();
  auto store = co_await open_pst_or_recover(pst_path, std::nullopt, engine, reporter, std::nullopt, is_corrupt);
  if (!store) co_return json{{"error", store.error()}};
  if (cancelled()) co_return json::array();

  std::shared_ptr<IndexedStore> held = *store;
  std::optional<IndexedFolder> folder;
  if (!names_all_folders(folder_name)) {
    const IndexedFolder* found = find_folder(*held, folder_name);
    if (found == nullptr) co_return json{{"error", "Folder not found"}};
    folder = *found;
    folder->subfolders.clear();
  }
  const std::optional<std::uint64_t> limit = take == 0 ? kDefaultSearchLimit : take;
  const AppHandle app = reporter.app();

  auto job = [held, folder, query, limit, token, app, pst_path, folder_name] {
    SearchCallbacks callbacks;
    callbacks.cancelled = [token] { return token && token->is_cancelled(); };
    callbacks.batch = [&](std::span<const MessageHeader> records) {
      if (callbacks.cancelled()) return;
      for (std::size_t start = 0; start < records.size(); start += kSearchBatchSize) {
        json results = json::array();
        for (std::size_t i = start; i < std::min(records.size(), start + kSearchBatchSize); ++i)
          results.push_back(message_summary_json(pst_path, records[i]));
        emit_progress_json(app, {{"type", "search_results_batch"}, {"pstPath", pst_path}, {"folderId", folder_name},
                                 {"query", query}, {"results", std::move(results)}});
      }
    };
    callbacks.skipped = [&](std::uint64_t count) {
      emit_status(app, "[Search] Skipped " + std::to_string(count) +
                           (count == 1 ? " message that could not be read." : " messages that could not be read."));
    };
    return search_messages_blocking(*held, folder ? &*folder : nullptr, query, limit, callbacks);
  };
  auto outcome = co_await run_blocking(*engine.blocking_pool, job);
  if (!outcome) co_return json{{"error", "Search task error: " + outcome.error()}};
  if (!*outcome) co_return json{{"error", outcome->error().render()}};
  if (cancelled()) co_return json::array();
  co_return messages_to_summaries(**outcome, pst_path);
}

void register_search_command(EngineState& engine) {
  engine.commands.add("search-messages", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await search_messages_command(ctx.request.PstPath, ctx.request.FolderName, ctx.request.Query,
                                               ctx.request.Take, ctx.request.IsCorrupt, ctx.token, ctx.engine,
                                               ctx.reporter);
  });
  set_search_index_fallback_root(user_temp_dir());
  std::weak_ptr<BlockingPool> pool = engine.blocking_pool;
  set_index_build_starter([pool](IndexBuildJob job) {
    if (auto held = pool.lock()) held->submit([job = std::move(job)] { run_index_build_job(job); });
  });
}

}  // namespace qx

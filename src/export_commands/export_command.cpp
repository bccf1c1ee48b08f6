#include "src/export_commands/export_command.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "src/engine_dispatch/blocking_pool.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/export_commands/archive_source.h"
#include "src/export_commands/export_run.h"
#include "src/recovery/open_archive.h"

namespace qx {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json error_reply(std::string text) { return json{{"error", std::move(text)}}; }

std::string file_name_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

std::string export_base_name(std::string_view first_source) {
  const std::string stem = utf8_sanitize(fs::path(std::string(first_source)).stem().string());
  if (stem.empty()) return "Outlook_Export";
  return sanitize_folder_name(stem);
}

asio::awaitable<json> export_pst_command(EngineCommandContext& ctx) {
  const CommandRequest& request = ctx.request;
  const ExportFilters filters = ExportFilters::from_query(request.Query);

  std::vector<std::string> paths;
  if (filters.pst_paths && !filters.pst_paths->empty()) {
    paths = *filters.pst_paths;
  } else if (is_blank_text(request.PstPath)) {
    co_return error_reply("Source PST path is required.");
  } else {
    paths.push_back(request.PstPath);
  }
  if (is_blank_text(request.SavePath)) co_return error_reply("Destination path is required.");

  ExportTarget target;
  target.save_path = request.SavePath;
  target.combined = paths.size() > 1;
  target.base_name = export_base_name(paths.front());
  target.folder = export_target_folder(request.SavePath);
  // The roads are chosen by the upper-case id; the user reads the id as
  // the front end names formats, in lower case.
  const std::string format_id = ascii_uppercase(trim_text(request.FolderName));
  const std::string requested_format = request.FolderName;

  emit_status(ctx.app, "Preparing " + ascii_lowercase(trim_text(request.FolderName)) + " export...");
  {
    std::error_code ec;
    fs::create_directories(target.folder, ec);
    if (ec) co_return error_reply("Failed to create destination folder: " + IoError::from_error_code(ec).message);
  }

  const CancellationToken token = ctx.token.value_or(CancellationToken());
  std::vector<std::shared_ptr<IndexedStore>> stores;
  for (const std::string& path : paths) {
    if (token.is_cancelled()) co_return error_reply(std::string(kExportCancelled));
    emit_status(ctx.app, "Loading archive index: " + file_name_of(path));
    // The export's token also stops a recovery this open starts.
    OpenStoreResult opened =
        co_await open_pst_or_recover(path, ctx.token, ctx.engine, ctx.reporter, std::nullopt, request.IsCorrupt);
    // A recovery the user's cancel stopped answers the user's cancel, not
    // the recovery's own text.
    if (!opened) co_return error_reply(token.is_cancelled() ? std::string(kExportCancelled) : opened.error());
    stores.push_back(std::move(*opened));
  }

  const ProgressReporter reporter = ctx.reporter;
  auto job = [stores = std::move(stores), target, format_id, requested_format, filters, reporter, token]() -> json {
    ExportSources sources;
    for (const auto& store : stores) {
      auto archive = IndexedExportArchive::open(store);
      if (!archive) return error_reply(archive.error().render());
      sources.push_back(std::move(*archive));
    }
    return export_folders(sources, target, format_id, requested_format, filters, reporter, token);
  };
  auto outcome = co_await run_blocking(*ctx.engine.blocking_pool, job);
  if (!outcome) co_return error_reply("Export worker failed: " + outcome.error());
  co_return std::move(*outcome);
}

void register_export_commands(EngineCommandRegistry& registry) {
  registry.add("export-pst", [](EngineCommandContext& ctx) -> asio::awaitable<json> {
    co_return co_await export_pst_command(ctx);
  });
}

}  // namespace qx

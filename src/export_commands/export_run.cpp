#include "src/export_commands/export_run.h"

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/pdf_export.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

std::uint64_t estimate_total(const ExportSources& sources, const ExportFilters& filters) {
  std::uint64_t total = 0;
  for (const auto& source : sources) {
    std::unordered_set<std::string> visited;
    const IndexedFolder& root = source->root();
    total += count_folder_export_items(root, filters, visited, false);
    for (std::string_view name : kWellKnownFolders) {
      const IndexedFolder* folder = find_named_folder(root, name);
      if (folder != nullptr && !visited.contains(folder->entry_id))
        total += count_folder_export_items(*folder, filters, visited, false);
    }
  }
  return total;
}

std::optional<BufferedFile> open_report(const std::filesystem::path& folder) {
  auto path = unique_output_path(folder / std::string(kReportFileName));
  if (!path) return std::nullopt;
  auto file = BufferedFile::open(*path, OpenMode::Truncate, 8192);
  if (!file) return std::nullopt;
  return std::move(*file);
}

RoadResult run_road(std::string_view format_id, std::string_view requested, ExportRun& run,
                    const ExportSources& sources, const ExportTarget& target) {
  if (format_id == "PST") return export_pst(run, sources, target);
  if (format_id == "MBOX") return export_mbox(run, sources, target);
  if (format_id == "CSV") return export_combined_csv(run, sources, target);
  if (format_id == "ICS") return export_calendars(run, sources, target);
  if (format_id == "OLM" || format_id == "TGZ" || format_id == "NSF") return export_archive(run, sources, target, format_id);
  if (format_id == "VCF" || format_id == "VCARD") return export_vcards(run, sources, target);
  if (format_id == "PDF" && run.filters.single_pdf) return export_single_pdf(run, sources, target);
  if (format_id == "EML" || format_id == "MSG" || format_id == "TXT" || format_id == "HTML" || format_id == "EMLX" ||
      format_id == "PDF" || format_id == "PNG")
    return export_item_files(run, sources, target, format_id);
  return std::unexpected("Unsupported export format: " + std::string(requested));
}

}  // namespace

void ExportRun::report_line(std::string_view line) {
  if (!report) return;
  (void)report->write(line);
  (void)report->write("\n");
}

void ExportRun::warn(std::string_view text) {
  std::string line = "[Export Warning] ";
  line.append(text);
  emit_engine_log(reporter.app(), line);
  report_line(line);
}

void ExportRun::status(std::string_view text) const { emit_status(reporter.app(), text); }

void ExportRun::commit_keys() {
  if (pending_keys.empty()) return;
  history.append_keys(pending_keys);
  pending_keys.clear();
}

void ExportRun::count_written(bool hold_keys) {
  const std::uint64_t done = processed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!hold_keys) commit_keys();
  if (total != 0) reporter.report(done, total);
  hold.stop_here(done, total, reporter, cancel);
}

std::filesystem::path export_target_folder(std::string_view save_path) {
  const std::filesystem::path path{std::string(save_path)};
  if (save_path.ends_with(kTbDirMarker)) return path.has_parent_path() ? path.parent_path() : path;
  return path;
}

nlohmann::json export_folders(const ExportSources& sources, const ExportTarget& target, std::string_view format_id,
                              std::string_view requested_format, const ExportFilters& filters,
                              const ProgressReporter& reporter, const CancellationToken& cancel) {
  ExportRun run(filters, reporter, cancel);
  run.total = estimate_total(sources, filters);
  run.hold = RunHold::take_armed();

  run.history = CheckpointLog::open(target.folder / std::string(kHistoryFileName), filters.incremental_backup);
  if (filters.incremental_backup && run.history.loaded_count() > 0) {
    run.status("Loaded incremental history (" + std::to_string(run.history.loaded_count()) +
               " previously exported items).");
  }

  if (filters.detailed_logging) {
    run.report = open_report(target.folder);
    run.report_line("=== QX Ferrowind Export Log (" + std::string(format_id) + ") ===");
    run.report_line("Target: " + target.folder.string());
    run.report_line("Estimated total items: " + std::to_string(run.total));
  }

  const RoadResult road = run_road(format_id, requested_format, run, sources, target);

  const std::uint64_t processed = run.processed.load();
  if (run.report) {
    run.report_line(std::string(34, '-'));
    run.report_line("Export Finished. Total Processed: " + std::to_string(processed) + "/" +
                    std::to_string(run.total));
    (void)run.report->close();
  }
  run.history.finish(road.has_value() && !run.cancelled());

  if (!road) return nlohmann::json{{"error", road.error()}};
  if (run.cancelled()) return nlohmann::json{{"error", std::string(kExportCancelled)}};
  reporter.report(std::max(processed, run.total), run.total == 0 ? 1 : run.total);
  return nlohmann::json{{"success", true},
                        {"message", "Exported to " + std::string(requested_format) + " successfully."}};
}

}  // namespace qx

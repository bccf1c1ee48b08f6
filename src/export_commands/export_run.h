// The export-pst run: one ExportRun per command, handed by reference to
// every folder walk and item loop of every output road.
//
// export_folders estimates the work, opens the incremental history and the
// optional log report, chooses the road by the format id, runs it over
// every source, closes history and report and answers the command's reply:
// {"success": true, "message": "Exported to <format> successfully."} or
// {"error": text}. It never fails otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/export_filters.h"
#include "engine/mail_docs/buffered_file.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/run_hold.h"
#include "src/export_commands/checkpoint_log.h"
#include "src/export_commands/export_archive.h"

namespace qx {

inline constexpr std::string_view kHistoryFileName = ".incremental_export_history.log";
inline constexpr std::string_view kReportFileName = "Export_Log_Report.txt";
inline constexpr std::string_view kTbDirMarker = "_TB_DIR";
// The error of an export the user cancelled.
inline constexpr std::string_view kExportCancelled = "Export cancelled by user.";

using ExportSources = std::vector<std::shared_ptr<const ExportArchive>>;

struct ExportRun {
  ExportRun(const ExportFilters& filters, const ProgressReporter& reporter, const CancellationToken& cancel)
      : filters(filters), reporter(reporter), cancel(cancel) {}

  ExportFilters filters;
  CheckpointLog history;
  // History keys of items handed to a writer and not yet in the history.
  std::vector<std::uint64_t> pending_keys;
  std::optional<BufferedFile> report;
  const ProgressReporter& reporter;
  const CancellationToken& cancel;
  // Item keys accepted earlier in this run, across all sources.
  std::unordered_set<std::uint64_t> seen_keys;
  std::uint64_t total = 0;
  std::atomic<std::uint64_t> processed{0};
  // Where a test stops the run part-way; never holds otherwise.
  RunHold hold;

  bool cancelled() const { return cancel.is_cancelled(); }
  // One line into the report (when open); failures are ignored.
  void report_line(std::string_view line);
  // "[Export Warning] " + text: an engine-log line and a report line.
  void warn(std::string_view text);
  // A STATUS line.
  void status(std::string_view text) const;
  // After an item was handed to its writer: counts it, moves the pending
  // keys into the history (unless the road holds them until its output is
  // on disk) and reports progress.
  void count_written(bool hold_keys = false);
  // Moves the pending keys into the history.
  void commit_keys();
};

// What the roads need besides the run.
struct ExportTarget {
  std::string save_path;             // SavePath as sent
  std::filesystem::path folder;      // receives outputs, history and report
  std::string base_name;             // file-name-safe stem of the first source
  bool combined = false;             // two or more sources
};

// `format_id` is FolderName trimmed and ASCII upper-cased;
// `requested_format` is FolderName as sent (used in the messages).
nlohmann::json export_folders(const ExportSources& sources, const ExportTarget& target, std::string_view format_id,
                              std::string_view requested_format, const ExportFilters& filters,
                              const ProgressReporter& reporter, const CancellationToken& cancel);

// The folder of a SavePath: its parent when it ends with "_TB_DIR" (itself
// when it has none), else the path itself.
std::filesystem::path export_target_folder(std::string_view save_path);

}  // namespace qx

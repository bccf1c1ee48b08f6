// The output roads of the export run, one per format family. Each walks the
// sources by the shared rules and writes through its format; an error ends
// the road with its text, and cancellation ends it normally with its
// output closed.
#pragma once

#include <expected>
#include <string>

#include "src/export_commands/export_run.h"

namespace qx {

using RoadResult = std::expected<void, std::string>;

// One CSV list of the items (a row per item).
RoadResult export_combined_csv(ExportRun& run, const ExportSources& sources, const ExportTarget& target);
// One MBOX file, or parts of the split size.
RoadResult export_mbox(ExportRun& run, const ExportSources& sources, const ExportTarget& target);
// One PST, or volumes of the split size, folders merged by name across
// sources.
RoadResult export_pst(ExportRun& run, const ExportSources& sources, const ExportTarget& target);

// Appointments as iCalendar: one file, or one per folder in a tree.
RoadResult export_calendars(ExportRun& run, const ExportSources& sources, const ExportTarget& target);
// Contacts as vCard 3.0: one file, or one per folder in a tree.
RoadResult export_vcards(ExportRun& run, const ExportSources& sources, const ExportTarget& target);

// One file per message: format_id EML, MSG, TXT, HTML or EMLX.
RoadResult export_item_files(ExportRun& run, const ExportSources& sources, const ExportTarget& target,
                             std::string_view format_id);

// OLM, TGZ or NSF through the archive writers, in volumes of the split size.
RoadResult export_archive(ExportRun& run, const ExportSources& sources, const ExportTarget& target,
                          std::string_view format_id);

// A CSV field: double quotes doubled, CR and LF each a space, a leading =,
// +, - or @ neutralised with a single quote, the whole in double quotes.
std::string csv_quote(std::string_view text);

}  // namespace qx

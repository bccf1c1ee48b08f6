// The ICS and vCard roads: appointments into iCalendar files, contacts into
// vCard files, either one file for the run or, with preserveFolderStructure,
// one file per folder in directories that mirror the archive's folders.
#include <system_error>
#include <vector>

#include "engine/common/names.h"
#include "engine/common/output_folder.h"
#include "engine/common/try.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_docs/calendar_writer.h"
#include "engine/mail_docs/vcard_writer.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

namespace fs = std::filesystem;


// The loop shape both roads share: no attachments, no details block, only
// the items of the road's class.
ItemLoop typed_loop(bool (*is_class)(std::string_view), bool class_required) {
  ItemLoop loop;
  loop.with_attachments = false;
  loop.render_details = false;
  loop.wants = [is_class, class_required](const OutlookMessage& m) {
    auto klass = m.string_prop(tags::kMessageClass);
    if (!klass) return !class_required && is_class("IPM.Note");
    return is_class(*klass);
  };
  loop.wants_class = [is_class](std::string_view klass) { return is_class(klass); };
  return loop;
}

// The walk of the per-folder modes: the folder's directory below `out`
// (named by sanitize_folder_name, relative to the target), `visit` for each
// folder that is not skipped, then its subfolders inside its directory.
// Directories are made through the target's descriptor (OutputFolder), never
// through a link.
using FolderFileVisit = std::function<Result<void>(const FolderPlace&, const fs::path& dir, bool selected)>;

Result<void> walk_folder_files(ExportRun& run, const FolderPlace& place, const fs::path& out, bool inherited,
                               std::unordered_set<std::string>& visited, const FolderFileVisit& visit) {
  const IndexedFolder& folder = *place.folder;
  if (!visited.insert(folder.entry_id).second) return {};
  if (run.filters.skip_trash && is_trash_folder_name(folder.display_name)) return {};
  if (run.cancelled()) return {};
  const bool selected = folder_matches_selection(run.filters, folder, inherited);
  const fs::path dir = out / sanitize_folder_name(folder.display_name);
  TRY(visit(place, dir, selected));
  for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
    if (run.cancelled()) break;
    TRY(walk_folder_files(run, place.child(folder, i), dir, selected, visited, visit));
  }
  return {};
}

Result<void> walk_all_folder_files(ExportRun& run, const ExportSources& sources, const FolderFileVisit& visit) {
  return walk_source_trees(run, sources, [&](const FolderPlace& place, std::unordered_set<std::string>& visited) {
    return walk_folder_files(run, place, fs::path(), false, visited, visit);
  });
}

struct CollectedEvent {
  AppointmentItem item;
  EventZone zone;
};

}  // namespace

RoadResult export_calendars(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  const std::string run_zone = run.filters.timezone;
  ItemLoop loop = typed_loop(&is_calendar_class, false);

  if (!run.filters.preserve_folder_structure) {
    const std::string name = target.combined ? "Combined_Calendar.ics" : target.base_name + "_Calendar.ics";
    auto path = unique_output_path(target.folder / name);
    if (!path) return std::unexpected(path.error().render());
    auto writer = CalendarWriter::create(*path);
    if (!writer) return std::unexpected(writer.error().render());
    loop.write = [&](LoopItem& item) -> Result<void> {
      return writer->write_event(appointment_details(*item.message), event_zone(*item.message, run_zone));
    };
    auto walked =
        walk_sources(run, sources, [&](const FolderPlace& place) { return run_item_loop(run, place, loop); });
    if (!walked) return std::unexpected(walked.error().render());  // the writer's drop ends the file
    if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error().render());
    run.report_line("[SUCCESS] ICS saved: " + path->string());
    return {};
  }

  std::vector<CollectedEvent> events;
  loop.hold_keys = true;
  loop.write = [&](LoopItem& item) -> Result<void> {
    events.push_back({appointment_details(*item.message), event_zone(*item.message, run_zone)});
    return {};
  };
  auto root = OutputFolder::open(target.folder);
  if (!root) return std::unexpected(root.error().render());
  auto walked = walk_all_folder_files(run, sources, [&](const FolderPlace& place, const fs::path& dir,
                                                        bool selected) -> Result<void> {
    if (!selected) return {};
    events.clear();
    run.pending_keys.clear();
    if (!place.folder->message_nids.empty()) TRY(run_item_loop(run, place, loop));
    if (events.empty() && !run.filters.empty_folders) return {};
    const OutputFolder folder = TRY(root->enter_path(dir));
    if (events.empty()) return {};
    const fs::path path = TRY(folder.reserve_unique_file(sanitize_folder_name(place.folder->display_name) + ".ics"));
    CalendarWriter writer = TRY(CalendarWriter::create(path));
    for (const CollectedEvent& e : events) TRY(writer.write_event(e.item, e.zone));
    TRY(writer.finish());
    events.clear();
    // The folder's items reach the history only with its finished file.
    run.commit_keys();
    return {};
  });
  if (!walked) return std::unexpected(walked.error().render());
  return {};
}

RoadResult export_vcards(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  ItemLoop loop = typed_loop(&is_contact_class, true);
  loop.hold_keys = true;

  if (!run.filters.preserve_folder_structure) {
    const std::string name = target.combined ? "Combined_Contacts.vcf" : target.base_name + "_Contacts.vcf";
    VcfFile file(target.folder / name);
    loop.write = [&](LoopItem& item) { return file.write_contact(*item.message); };
    auto walked = walk_sources(run, sources, [&](const FolderPlace& place) -> Result<void> {
      auto looped = run_item_loop(run, place, loop);
      // Keys go into the history only once their cards are on disk.
      TRY(file.flush());
      run.commit_keys();
      return looped;
    });
    auto finished = file.finish();
    if (!walked) return std::unexpected(walked.error().render());
    if (!finished) return std::unexpected(finished.error().render());
    if (*finished > 0)
      run.report_line("[SUCCESS] VCF created: " + file.path().string() + " (" + std::to_string(*finished) + " contacts)");
    return {};
  }

  auto root = OutputFolder::open(target.folder);
  if (!root) return std::unexpected(root.error().render());
  auto walked = walk_all_folder_files(run, sources, [&](const FolderPlace& place, const fs::path& dir,
                                                        bool selected) -> Result<void> {
    // The card file is made with its first card.
    VcfFile file(*root, dir, sanitize_folder_name(place.folder->display_name) + ".vcf");
    run.pending_keys.clear();
    if (selected && !place.folder->message_nids.empty()) {
      loop.write = [&](LoopItem& item) { return file.write_contact(*item.message); };
      TRY(run_item_loop(run, place, loop));
    }
    const std::uint64_t count = TRY(file.finish());
    run.commit_keys();
    if (count == 0 && selected && run.filters.empty_folders) TRY(root->enter_path(dir));
    return {};
  });
  if (!walked) return std::unexpected(walked.error().render());
  return {};
}

}  // namespace qx

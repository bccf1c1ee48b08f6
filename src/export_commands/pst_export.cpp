// The PST road: the folder trees of all sources are merged by name into one
// plan, then written through one PstStreamSession per volume. A new volume
// starts whenever the size estimate of the current one reaches the split
// size; it reopens the same folder path, so every volume is a complete PST
// of its own.
#include <memory>

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/pst_writer/pst_stream_writer.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinimumDataEnd = 271'360;
constexpr std::uint64_t kEstimateSlack = 32'768;

struct PstExportFolder {
  std::string name;
  std::string container_class;
  std::vector<FolderPlace> sources;
  std::vector<std::unique_ptr<PstExportFolder>> children;

  PstExportFolder(std::string_view n, std::string_view c) {
    name = std::string(trim_text(n));
    if (name.empty()) name = "Unnamed Folder";
    container_class = std::string(trim_text(c));
    if (container_class.empty()) container_class = "IPF.Note";
  }

  // The child of that name (trimmed, ASCII case ignored), made when missing.
  PstExportFolder& child(std::string_view n, std::string_view c) {
    PstExportFolder candidate(n, c);
    for (auto& existing : children)
      if (ascii_iequals(existing->name, candidate.name)) return *existing;
    children.push_back(std::make_unique<PstExportFolder>(std::move(candidate)));
    return *children.back();
  }
};

struct PlanBuilder {
  const ExportFilters& filters;
  std::unordered_set<std::string> visited;

  void merge(const FolderPlace& place, PstExportFolder& node, bool top, bool inherited) {
    const IndexedFolder& folder = *place.folder;
    if (!visited.insert(folder.entry_id).second) return;
    if (filters.skip_trash && is_trash_folder_name(folder.display_name)) return;
    const bool selected = folder_matches_selection(filters, folder, inherited);
    if (selected && !folder.message_nids.empty()) node.sources.push_back(place);
    for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
      const IndexedFolder& child = folder.subfolders[i];
      if (filters.skip_trash && is_trash_folder_name(child.display_name)) continue;
      // Without emptyFolders a branch takes part when it holds items, was
      // picked in the folder list, or is a direct child of a source root.
      // Without a folder list every folder counts as selected, which must
      // not bring empty folders back.
      const bool picked = filters.specific_folders && !filters.specific_folders->empty() &&
                          folder_matches_selection(filters, child, selected);
      const bool take = filters.empty_folders || folder_has_content(child) || picked || top;
      if (!take) continue;
      merge(place.child(folder, i), node.child(child.display_name, child.container_class), false, selected);
    }
  }
};

struct SplitPstWriter {
  std::optional<PstStreamSession> session;
  fs::path target_folder;
  std::string stem;
  fs::path first_volume_path;
  fs::path current_volume_path;
  std::vector<std::pair<std::string, std::string>> replay;
  std::uint64_t part = 1;
  std::uint64_t split_size = 0;
  bool first_part_named = false;

  std::uint64_t estimate() const {
    const std::uint64_t data_end = std::max(session->high_offset(), kMinimumDataEnd);
    return 56 * session->node_entries() + 48 * session->block_entries() + data_end + kEstimateSlack;
  }

  RoadResult roll_over(const ExportRun& run) {
    run.status("Splitting PST volume (part " + std::to_string(part + 1) + ")...");
    PstStreamSession finished = std::move(*session);
    session.reset();
    if (auto done = PstStreamSession::finish(std::move(finished)); !done) {
      return std::unexpected("Failed to finalize split PST volume: " + done.error().render());
    }
    if (!first_part_named) {
      auto name = unique_output_path(target_folder / (stem + "_part_001.pst"));
      if (!name) return std::unexpected("Failed to rename PST split part 1: " + name.error().render());
      std::error_code ec;
      if (fs::exists(current_volume_path, ec)) fs::rename(current_volume_path, *name, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(*name, ignored);
        return std::unexpected("Failed to rename PST split part 1: " + IoError::from_error_code(ec).message);
      }
      first_volume_path = *name;
      first_part_named = true;
    }
    ++part;
    char number[32];
    std::snprintf(number, sizeof number, "%03llu", static_cast<unsigned long long>(part));
    auto path = unique_output_path(target_folder / (stem + "_part_" + number + ".pst"));
    if (!path) return std::unexpected("Failed to create PST split part: " + path.error().render());
    auto created = PstStreamSession::create(*path);
    if (!created) return std::unexpected("Failed to create PST split part: " + created.error().render());
    for (const auto& [name, cls] : replay) {
      if (auto added = created->add_folder(name, cls); !added)
        return std::unexpected("Failed to replay folder in PST split: " + added.error().render());
    }
    current_volume_path = *path;
    session = std::move(*created);
    return {};
  }

  // The message is handed over: it is encoded on the worker pool and placed
  // in turn.
  RoadResult write(const ExportRun& run, OutlookMessage&& message) {
    // A volume never stays empty: the test only runs once it holds a message.
    // Messages still being written are waited for only when they could take
    // the volume to its limit: the split falls where it would message by
    // message.
    if (split_size != 0 && session && session->messages_written() > 0 &&
        estimate() + session->pending_bytes() >= split_size) {
      if (auto flushed = session->flush(); !flushed)
        return std::unexpected("Failed to write PST message: " + flushed.error().render());
      if (estimate() >= split_size) {
        if (auto rolled = roll_over(run); !rolled) return rolled;
      }
    }
    if (!session) return std::unexpected("PST stream session missing");
    if (auto added = session->add_message(std::move(message)); !added)
      return std::unexpected("Failed to write PST message: " + added.error().render());
    return {};
  }
};

struct PstRoad {
  ExportRun& run;
  SplitPstWriter& writer;

  RoadResult write_folder(const PstExportFolder& node, bool top) {
    if (run.cancelled()) return {};
    if (!top) {
      if (auto added = writer.session->add_folder(node.name, node.container_class); !added)
        return std::unexpected("Failed to begin PST folder: " + added.error().render());
      writer.replay.emplace_back(node.name, node.container_class);
    }
    for (const FolderPlace& place : node.sources) {
      if (run.cancelled()) break;
      if (place.folder->message_nids.empty()) continue;
      if (auto r = export_folder_to_pst(place); !r) return r;
    }
    for (const auto& child : node.children) {
      if (run.cancelled()) break;
      if (auto r = write_folder(*child, false); !r) return r;
    }
    if (!top) {
      writer.replay.pop_back();
      if (writer.session && writer.session->open_folders() > 0) {
        if (auto closed = writer.session->close_folder(); !closed)
          return std::unexpected("Failed to finalize PST folder: " + closed.error().render());
      }
    }
    return {};
  }

  RoadResult export_folder_to_pst(const FolderPlace& place) {
    ItemLoop loop;
    loop.with_attachments = !run.filters.exclude_attachments;
    std::optional<std::string> writer_error;
    loop.write = [&](LoopItem& item) -> Result<void> {
      // A message whose attachment data fails half-way is left out: the
      // session lists no part of it (its blocks stay unreferenced). Such
      // data is read from the archive as it is written, and a message
      // holding it is written before the call returns, so the failure is
      // this message's.
      const std::shared_ptr<SourceFailure> source = watch_attachment_sources(*item.message);
      auto written = writer.write(run, std::move(*item.message));
      if (written) return {};
      if (source->error) {
        item.error = std::move(source->error);
        return {};
      }
      writer_error = written.error();
      return fail(EngineError::io(IoErrorKind::Other, written.error()));
    };
    auto looped = run_item_loop(run, place, loop);
    if (writer_error) return std::unexpected(*writer_error);
    if (!looped) return std::unexpected(looped.error().render());
    return {};
  }
};

}  // namespace

RoadResult export_pst(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  PstExportFolder plan("Top of Personal Folders", "IPF.Note");
  for (std::size_t s = 0; s < sources.size(); ++s) {
    PlanBuilder builder{run.filters, {}};
    const FolderPlace root{sources[s].get(), s, &sources[s]->root(), {}};
    builder.merge(root, plan, true, false);
    // Well-known folders the walk of the root did not reach come in below
    // the top folder.
    for (std::size_t k = 0; k < 6; ++k) {
      const IndexedFolder* folder = find_named_folder(*root.folder, kWellKnownFolders[k]);
      if (folder == nullptr || builder.visited.contains(folder->entry_id)) continue;
      if (run.filters.skip_trash && is_trash_folder_name(folder->display_name)) continue;
      if (!folder_matches_selection(run.filters, *folder, false) && !run.filters.empty_folders &&
          !folder_has_content(*folder)) {
        continue;
      }
      const FolderPlace place{sources[s].get(), s, folder, "~" + folder->display_name};
      builder.merge(place, plan.child(folder->display_name, folder->container_class), false, false);
    }
  }

  const std::string name = target.combined ? "Combined_Export.pst" : target.base_name + ".pst";
  auto path = unique_output_path(target.folder / name);
  if (!path) return std::unexpected("Failed to create PST: " + path.error().render());
  auto session = PstStreamSession::create(*path);
  if (!session) return std::unexpected("Failed to create PST: " + session.error().render());

  SplitPstWriter writer;
  writer.session = std::move(*session);
  writer.target_folder = target.folder;
  writer.stem = path->stem().string();
  if (writer.stem.empty()) writer.stem = target.base_name;
  writer.first_volume_path = *path;
  writer.current_volume_path = *path;
  writer.split_size = run.filters.split_size_bytes();

  PstRoad road{run, writer};
  if (auto written = road.write_folder(plan, true); !written) return written;

  if (!writer.session) return std::unexpected("PST stream session missing");
  PstStreamSession last = std::move(*writer.session);
  writer.session.reset();
  if (auto done = PstStreamSession::finish(std::move(last)); !done)
    return std::unexpected("Failed to save exported PST: " + done.error().render());
  run.report_line("[SUCCESS] PST saved: " + writer.first_volume_path.string());
  return {};
}

}  // namespace qx

// The container road: OLM packages, Zimbra TGZ archives and NSF files
// through the archive writers, split into volumes of the split size. Items
// go to "Inbox", or, with preserveFolderStructure, to the folder path that
// mirrors their source folder.
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <optional>

#include "engine/common/names.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/item_details.h"
#include "src/export_commands/archive_writer.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

class ArchiveRoad {
 public:
  ArchiveRoad(ExportRun& run, SplitArchiveWriter& writer, std::string code)
      : run_(run), writer_(writer), code_(std::move(code)) {}

  std::expected<void, std::string> walk(const FolderPlace& place, const std::optional<std::string>& path,
                                        bool inherited, std::unordered_set<std::string>& visited) {
    const IndexedFolder& folder = *place.folder;
    if (!visited.insert(folder.entry_id).second) return {};
    if (run_.filters.skip_trash && is_trash_folder_name(folder.display_name)) return {};
    if (run_.cancelled()) return {};
    const bool selected = folder_matches_selection(run_.filters, folder, inherited);
    const std::string path_text = path.value_or("Inbox");
    if (selected) {
      if (run_.filters.empty_folders) {
        if (ArchiveWriter* backend = writer_.backend()) {
          if (auto added = backend->add_folder(path_text); !added) return added;
        }
      }
      if (!folder.message_nids.empty()) {
        std::optional<std::string> writer_error;
        ItemLoop loop;
        loop.with_attachments = !run_.filters.exclude_attachments;
        loop.render_details = true;
        // The entry's text (TGZ) is built on the worker threads that read
        // the items; the writer only lays it into the stream, in order.
        // With one thread nothing is gained, and the text would be held
        // until the written items are let go of. Only small texts are built
        // ahead, within a budget: large ones, built on many threads at once,
        // would leave their memory spread over the allocator's arenas.
        const bool parallel = tbb::this_task_arena::max_concurrency() >= 2 &&
                              tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) >= 2;
        if (parallel) {
          loop.prepare = [this](LoopItem& item) {
            const std::uint64_t share = prepared_share(*item.message);
            if (share > kPreparedTextLimit) return;
            if (prepared_bytes_.fetch_add(share) + share > kPreparedBudget) {
              prepared_bytes_.fetch_sub(share);
              return;
            }
            if (auto text = ArchiveWriter::prepare_item(code_, *item.message)) {
              item.payload = std::move(*text);
              item.prepared = true;
            } else {
              prepared_bytes_.fetch_sub(share);
            }
          };
        }
        loop.write = [&](LoopItem& item) -> Result<void> {
          const std::shared_ptr<SourceFailure> source = watch_attachment_sources(*item.message);
          auto written = writer_.write_item(path_text, *item.message, run_.reporter.app(),
                                            item.prepared ? &item.payload : nullptr);
          if (item.prepared) {  // the text is done with: its share of the budget goes back
            std::string().swap(item.payload);
            item.prepared = false;
            prepared_bytes_.fetch_sub(prepared_share(*item.message));
          }
          if (!written && source->error) {
            item.error = std::move(source->error);  // skipped with a warning
            return {};
          }
          if (!written) {
            writer_error = written.error();
            return fail(EngineError::invalid_operation(written.error()));
          }
          return {};
        };
        auto looped = run_item_loop(run_, place, loop);
        if (writer_error) return std::unexpected(*writer_error);
        if (!looped) return std::unexpected(looped.error().render());
      }
    }
    for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
      if (run_.cancelled()) break;
      std::optional<std::string> child = path;
      if (run_.filters.preserve_folder_structure) {
        const std::string name = folder_file_name(folder.subfolders[i].display_name);
        child = path && !path->empty() ? *path + "/" + name : name;
      }
      if (auto r = walk(place.child(folder, i), child, selected, visited); !r) return r;
    }
    return {};
  }

 private:
  // A prepared text's share of the budget, reckoned from its message alone
  // (base64 makes attachments a third larger) so that taking it and giving
  // it back agree.
  static std::uint64_t prepared_share(const OutlookMessage& message) {
    std::uint64_t attachments = 0;
    for (const MailAttachment& a : message.attachments) attachments += a.content.size();
    return attachments / 3 * 4 + (64u << 10);
  }
  static constexpr std::uint64_t kPreparedTextLimit = 512u << 10;
  static constexpr std::uint64_t kPreparedBudget = 32ull << 20;

  ExportRun& run_;
  SplitArchiveWriter& writer_;
  std::string code_;
  std::atomic<std::uint64_t> prepared_bytes_{0};
};

}  // namespace

RoadResult export_archive(ExportRun& run, const ExportSources& sources, const ExportTarget& target,
                          std::string_view format_id) {
  const std::string code(format_id);
  const std::string extension = ascii_lowercase(code);
  const std::string name = target.combined ? "Combined_Export." + extension : target.base_name + "." + extension;
  auto path = unique_output_path(target.folder / name);
  if (!path) return std::unexpected(path.error().render());
  const std::string title = target.combined ? "Combined PST Export" : target.base_name;
  auto backend = ArchiveWriter::create(code, *path, title);
  if (!backend) return std::unexpected(backend.error());
  SplitArchiveWriter writer(std::move(*backend), *path, title, run.filters.split_size_bytes());
  run.status("Creating " + code + " archive: " + path->filename().string());

  ArchiveRoad road(run, writer, code);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (run.cancelled()) break;
    std::unordered_set<std::string> visited;
    const FolderPlace root{sources[s].get(), s, &sources[s]->root(), {}};
    if (auto r = road.walk(root, std::nullopt, false, visited); !r) return r;
    for (std::string_view kind : kWellKnownFolders) {
      if (run.cancelled()) break;
      const IndexedFolder* folder = find_named_folder(*root.folder, kind);
      if (folder == nullptr || visited.contains(folder->entry_id)) continue;
      std::optional<std::string> folder_path;
      if (run.filters.preserve_folder_structure) folder_path = folder_file_name(folder->display_name);
      const FolderPlace place{sources[s].get(), s, folder, "~" + folder->display_name, folder->display_name};
      if (auto r = road.walk(place, folder_path, false, visited); !r) return r;
    }
  }

  std::optional<ArchiveWriter> last = writer.take_backend();
  if (!last) return std::unexpected(std::string("The archive writer was lost after a failed split"));
  if (auto finished = ArchiveWriter::finish(std::move(*last)); !finished) return std::unexpected(finished.error());
  run.report_line("[SUCCESS] " + code + " archive created: " + writer.first_part_path().string());
  return {};
}

}  // namespace qx

// The per-item road: one file per message (EML, MSG, TXT, HTML, EMLX),
// named after its subject, unique in the run ignoring ASCII case, in the
// target folder or, with preserveFolderStructure, in directories that
// mirror the archive's folders. Messages are read ahead in stored order and
// written in batches of at most 64 files or 64 MiB, the files of a batch in
// parallel; history keys go in once their batch is on disk.
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/common/html_text.h"
#include "engine/common/names.h"
#include "engine/common/output_folder.h"
#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/mail_api/message_text.h"
#include "engine/mail_docs/buffered_file.h"
#include "engine/mail_docs/emlx_writer.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"
#include "src/export_commands/message_file.h"
#include "src/export_commands/pdf_export.h"
#include "src/render_png/png_render.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBatchItems = 64;
constexpr std::uint64_t kBatchBytes = 64ull << 20;
constexpr std::size_t kBatchesInFlight = 2;
constexpr std::size_t kSubjectChars = 80;

struct FileItem {
  OutlookMessage message;
  fs::path path;
  std::string folder_path;
};

// How one file went: written, skipped because the message's own data could
// not be read (its file removed), or failed (the road ends).
struct ItemOutcome {
  std::optional<EngineError> unreadable;
  std::optional<std::string> failure;
  // Written, but without an attachment whose data could not be read (an
  // inline image of an HTML page keeps its cid: reference).
  std::optional<EngineError> partial;
};

class ItemFilesRoad {
 public:
  ItemFilesRoad(ExportRun& run, const OutputFolder& target, std::string format_id)
      : run_(run), target_(target), format_(std::move(format_id)) {
    extension_ = ascii_lowercase(format_);
  }

  // `out` and the folder's directory are relative to the target folder.
  Result<void> walk(const FolderPlace& place, const fs::path& out, const std::string& folder_path, bool inherited,
                    std::unordered_set<std::string>& visited) {
    const IndexedFolder& folder = *place.folder;
    if (!visited.insert(folder.entry_id).second) return {};
    if (run_.filters.skip_trash && is_trash_folder_name(folder.display_name)) return {};
    if (run_.cancelled()) return {};
    const bool selected = folder_matches_selection(run_.filters, folder, inherited);
    const fs::path dir = run_.filters.preserve_folder_structure ? out / sanitize_folder_name(folder.display_name) : out;
    if (selected) {
      if (run_.filters.empty_folders) TRY(target_.enter_path(dir));
      if (!folder.message_nids.empty()) TRY(export_folder(place, dir, folder_path));
    }
    for (std::size_t i = 0; i < folder.subfolders.size(); ++i) {
      if (run_.cancelled()) break;
      const std::string& name = folder.subfolders[i].display_name;
      TRY(walk(place.child(folder, i), run_.filters.preserve_folder_structure ? dir : out,
               folder_path.empty() ? name : folder_path + "/" + name, selected, visited));
    }
    return {};
  }

 private:
  Result<void> export_folder(const FolderPlace& place, const fs::path& dir, const std::string& folder_path) {
    const bool exclude = run_.filters.exclude_attachments;
    ItemLoop loop;
    loop.with_attachments = !exclude || run_.filters.export_only_attachments;
    loop.render_details = true;
    loop.hold_keys = true;
    loop.counts_itself = true;
    // Made with the folder's first item, entered through the target's
    // descriptor and never through a link.
    OutputFolder folder;
    BatchQueue queue(*this);
    auto filling = std::make_unique<Batch>();
    loop.write = [&](LoopItem& item) -> Result<void> {
      if (exclude) item.message->attachments.clear();
      if (!folder.is_open()) folder = TRY(target_.enter_path(dir));
      const std::uint64_t bytes = std::max<std::uint64_t>(item.estimated_bytes, 4096);
      // What the batches hold stays within one batch's bytes: an item that
      // would pass it waits for the oldest batch in flight.
      while (queue.bytes + filling->bytes + bytes > kBatchBytes && !queue.empty()) TRY(queue.finish_oldest());
      const fs::path path = TRY(choose_path(folder, item.message->subject()));
      filling->bytes += bytes;
      filling->items.push_back({std::move(*item.message), path, folder_path});
      if (filling->items.size() >= kBatchItems || filling->bytes >= kBatchBytes) {
        TRY(queue.launch(std::move(filling)));
        filling = std::make_unique<Batch>();
      }
      return {};
    };
    Result<void> walked = run_item_loop(run_, place, loop);
    if (walked && !filling->items.empty()) walked = queue.launch(std::move(filling));
    else if (!walked && filling) discard(*filling);
    while (walked && !queue.empty()) walked = queue.finish_oldest();
    return walked;
  }

  // The subject cleaned and cut to 80 characters, then the first name of
  // "name.ext", "name (1).ext", ... that no item of the run took (ASCII case
  // ignored) and that can be created anew. The file is made here, empty,
  // so that no other writer takes it meanwhile.
  Result<fs::path> choose_path(const OutputFolder& folder, const std::string& subject) {
    const std::string base = sanitize_file_name(clean_subject(subject), kSubjectChars);
    fs::path path = TRY(folder.reserve_unique_file(
        base + "." + extension_, [&](const fs::path& candidate) { return used_.contains(key_of(candidate)); }));
    used_.insert(key_of(path));
    return path;
  }

  static std::string key_of(const fs::path& path) { return ascii_lowercase(path.string()); }

  // Files written together, with the history keys of their items.
  struct Batch {
    std::vector<FileItem> items;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> keys;
    std::vector<ItemOutcome> outcomes;
    std::vector<char> started;
    tbb::task_group group;
  };

  // Batches are written on the pool while the export thread reads and
  // names the items of the next one: at most two in flight, finished in
  // stored order. The first failure ends the road: no file of any batch
  // is started after it, and the empty reservations of those never started
  // are removed. Keys go into the history once their whole batch is on
  // disk, batch after batch.
  class BatchQueue {
   public:
    explicit BatchQueue(ItemFilesRoad& road) : road_(road) {}
    // Every batch still in flight is waited for, whatever ended the folder.
    ~BatchQueue() {
      for (auto& batch : queue_) {
        batch->group.wait();
        road_.discard(*batch);
      }
    }

    bool empty() const { return queue_.empty(); }

    // Starts the batch, then waits for those before it: the export thread
    // draws with the pool while it waits, and reads the next batch while
    // this one is drawn.
    Result<void> launch(std::unique_ptr<Batch> batch) {
      Batch& b = *batch;
      b.keys = std::move(road_.run_.pending_keys);
      road_.run_.pending_keys.clear();
      b.outcomes.resize(b.items.size());
      b.started.assign(b.items.size(), 0);
      bytes += b.bytes;
      queue_.push_back(std::move(batch));
      b.group.run([this, &b] {
        tbb::parallel_for(std::size_t{0}, b.items.size(), [this, &b](std::size_t i) {
          if (stop_.load(std::memory_order_relaxed) || road_.run_.cancelled()) return;
          b.started[i] = 1;
          b.outcomes[i] = road_.write_item(b.items[i]);
          if (b.outcomes[i].failure) stop_.store(true);
          else if (!b.outcomes[i].unreadable) road_.run_.count_written(true);
        });
      });
      while (queue_.size() >= kBatchesInFlight) TRY(finish_oldest());
      return {};
    }

    // Waits for the oldest batch, reports its items and moves its keys into
    // the history when it is whole.
    Result<void> finish_oldest() {
      std::unique_ptr<Batch> batch = std::move(queue_.front());
      queue_.pop_front();
      batch->group.wait();
      bytes -= batch->bytes;
      return road_.settle(*batch);
    }

    std::uint64_t bytes = 0;

   private:
    ItemFilesRoad& road_;
    std::deque<std::unique_ptr<Batch>> queue_;
    std::atomic<bool> stop_{false};
  };

  // Removes the empty reservations of the batch's files never started.
  void discard(Batch& batch) {
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
      if (i < batch.started.size() && batch.started[i]) continue;
      std::error_code ec;
      fs::remove(batch.items[i].path, ec);
    }
  }

  Result<void> settle(Batch& batch) {
    std::optional<std::string> failure;
    bool complete = true;
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
      if (!batch.started[i]) {
        complete = false;
        std::error_code ec;
        fs::remove(batch.items[i].path, ec);
        continue;
      }
      if (batch.outcomes[i].failure && !failure) failure = batch.outcomes[i].failure;
      if (batch.outcomes[i].unreadable) {
        run_.warn("Skipped unreadable message \"" + batch.items[i].message.subject() + "\": " +
                  batch.outcomes[i].unreadable->render());
      } else if (batch.outcomes[i].partial) {
        run_.warn("Wrote \"" + batch.items[i].message.subject() + "\" without an attachment that could not be read: " +
                  batch.outcomes[i].partial->render());
      }
    }
    if (failure) return fail(EngineError::invalid_operation(*failure));
    if (complete && !batch.keys.empty()) run_.history.append_keys(batch.keys);
    return {};
  }

  // A failure of the archive's own data (an attachment that fails half-way)
  // skips the item and removes its file; any other failure ends the road.
  ItemOutcome write_item(FileItem& item) {
    ItemOutcome out;
    const std::shared_ptr<SourceFailure> source = watch_attachment_sources(item.message);
    Result<void> written;
    try {
      written = write_file(item);
    } catch (const std::exception& e) {
      written = fail(EngineError::invalid_operation(std::string("message could not be converted: ") + e.what()));
    }
    if (!written && source->error) {
      std::error_code ec;
      fs::remove(item.path, ec);
      out.unreadable = std::move(source->error);
    } else if (!written) {
      out.failure = written.error().render();
    } else if (source->error) {
      out.partial = std::move(source->error);
    }
    return out;
  }

  Result<void> write_file(FileItem& item) {
    const OutlookMessage& m = item.message;
    if (format_ == "HTML") {
      std::string html;
      if (run_.filters.exclude_attachments) {
        html = m.html_body();
        if (is_blank_text(html)) html = "<html><body><pre>" + escape_html(m.body_text()) + "</pre></body></html>";
      } else {
        html = html_export_body(m);
      }
      html = force_utf8_meta_charset(html);
      BufferedFile file = TRY(BufferedFile::open(item.path, OpenMode::Truncate));
      auto w = file.write(html);
      auto closed = file.close();
      TRY(w);
      return closed;
    }
    if (format_ == "EMLX") return write_emlx_file(m, item.path);
    if (format_ == "PNG") {
      auto written = render_message_png(m, item.path, run_.filters);
      if (!written) return fail(EngineError::invalid_operation(written.error()));
      return {};
    }
    if (format_ == "PDF") {
      PdfMessageOptions options;
      options.folder_path = item.folder_path;
      options.timezone = run_.filters.timezone;
      options.date_format = run_.filters.date_format;
      options.exclude_attachments = run_.filters.exclude_attachments;
      auto written = export_message_pdf(m, item.path, options);
      if (!written) return fail(EngineError::invalid_operation(written.error()));
      return {};
    }
    MessageFileOptions options;
    options.property_names = names_;
    const MessageFileKind kind = format_ == "EML" ? MessageFileKind::Eml
                                 : format_ == "TXT" ? MessageFileKind::Txt
                                                    : MessageFileKind::Msg;
    return write_message_file(m, item.path, kind, options);
  }

 public:
  void set_names(PropertyNameLookup names) { names_ = std::move(names); }

 private:
  ExportRun& run_;
  const OutputFolder& target_;
  std::string format_;
  std::string extension_;
  PropertyNameLookup names_;
  // Paths taken in this run, ASCII lower case.
  std::unordered_set<std::string> used_;
};

}  // namespace

RoadResult export_item_files(ExportRun& run, const ExportSources& sources, const ExportTarget& target,
                             std::string_view format_id) {
  auto folder = OutputFolder::open(target.folder);
  if (!folder) return std::unexpected(folder.error().render());
  ItemFilesRoad road(run, *folder, std::string(format_id));
  auto walked = walk_source_trees(run, sources, [&](const FolderPlace& place, std::unordered_set<std::string>& visited) {
    const NameIdMap* names = place.archive->names();
    road.set_names(names ? property_names_from(*names) : PropertyNameLookup{});
    return road.walk(place, fs::path(), "", false, visited);
  });
  if (!walked) return std::unexpected(walked.error().render());
  return {};
}

}  // namespace qx

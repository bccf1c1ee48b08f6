// The per-item road: one file per message (EML, MSG, TXT, HTML, EMLX),
// named after its subject, unique in the run ignoring ASCII case, in the
// target folder or, with preserveFolderStructure, in directories that
// mirror the archive's folders. Messages are read ahead in stored order and
// written in batches of at most 64 files or 64 MiB, the files of a batch in
// parallel; history keys go in once their batch is on disk.
#include <fcntl.h>
#include <unistd.h>

#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/common/html_text.h"
#include "engine/common/names.h"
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

// Creates `path` only when nothing exists there (never through a link).
bool create_exclusively(const fs::path& path, std::error_code& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  ::close(fd);
  return true;
}

class ItemFilesRoad {
 public:
  ItemFilesRoad(ExportRun& run, std::string format_id) : run_(run), format_(std::move(format_id)) {
    extension_ = ascii_lowercase(format_);
  }

  Result<void> walk(const FolderPlace& place, const fs::path& out, const std::string& folder_path, bool inherited,
                    std::unordered_set<std::string>& visited) {
    const IndexedFolder& folder = *place.folder;
    if (!visited.insert(folder.entry_id).second) return {};
    if (run_.filters.skip_trash && is_trash_folder_name(folder.display_name)) return {};
    if (run_.cancelled()) return {};
    const bool selected = folder_matches_selection(run_.filters, folder, inherited);
    const fs::path dir = run_.filters.preserve_folder_structure ? out / sanitize_folder_name(folder.display_name) : out;
    if (selected) {
      if (run_.filters.empty_folders) TRY(make_directory(dir));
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
  Result<void> make_directory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(EngineError(IoError::from_errno(ec.value(), dir.string())));
    return {};
  }

  Result<void> export_folder(const FolderPlace& place, const fs::path& dir, const std::string& folder_path) {
    const bool exclude = run_.filters.exclude_attachments;
    ItemLoop loop;
    loop.with_attachments = !exclude || run_.filters.export_only_attachments;
    loop.render_details = true;
    loop.hold_keys = true;
    loop.counts_itself = true;
    bool dir_made = false;
    std::vector<FileItem> batch;
    std::uint64_t batch_bytes = 0;
    loop.write = [&](LoopItem& item) -> Result<void> {
      if (exclude) item.message->attachments.clear();
      if (!dir_made) {
        TRY(make_directory(dir));
        dir_made = true;
      }
      const fs::path path = TRY(choose_path(dir, item.message->subject()));
      batch_bytes = batch_bytes + std::max<std::uint64_t>(item.estimated_bytes, 4096);
      batch.push_back({std::move(*item.message), path, folder_path});
      if (batch.size() >= kBatchItems || batch_bytes >= kBatchBytes) {
        TRY(write_batch(batch));
        batch.clear();
        batch_bytes = 0;
      }
      return {};
    };
    TRY(run_item_loop(run_, place, loop));
    TRY(write_batch(batch));
    return {};
  }

  // The subject cleaned and cut to 80 characters, then the first name of
  // "name.ext", "name (1).ext", ... that no item of the run took (ASCII case
  // ignored) and that can be created anew. The file is made here, empty,
  // so that no other writer takes it meanwhile.
  Result<fs::path> choose_path(const fs::path& dir, const std::string& subject) {
    const std::string base = sanitize_file_name(clean_subject(subject), kSubjectChars);
    for (std::uint64_t n = 0;; ++n) {
      const std::string name = n == 0 ? base + "." + extension_ : base + " (" + std::to_string(n) + ")." + extension_;
      const fs::path candidate = dir / name;
      const std::string key = ascii_lowercase(candidate.string());
      if (used_.contains(key)) continue;
      std::error_code ec;
      if (create_exclusively(candidate, ec)) {
        used_.insert(key);
        return candidate;
      }
      if (ec != std::errc::file_exists) return fail(EngineError(IoError::from_errno(ec.value(), candidate.string())));
    }
  }

  // Writes the batch's files in parallel; the first failure ends the road
  // (files of the batch not yet started are not written and their empty
  // reservations removed). Keys go into the history after a whole batch.
  Result<void> write_batch(std::vector<FileItem>& batch) {
    if (batch.empty()) return {};
    std::vector<ItemOutcome> outcomes(batch.size());
    std::vector<char> started(batch.size(), 0);
    std::atomic<bool> stop{false};
    tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t i) {
      if (stop.load(std::memory_order_relaxed) || run_.cancelled()) return;
      started[i] = 1;
      outcomes[i] = write_item(batch[i]);
      if (outcomes[i].failure) stop.store(true);
      else if (!outcomes[i].unreadable) run_.count_written(true);
    });
    std::optional<std::string> failure;
    bool complete = true;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!started[i]) {
        complete = false;
        std::error_code ec;
        fs::remove(batch[i].path, ec);
        continue;
      }
      if (outcomes[i].failure && !failure) failure = outcomes[i].failure;
      if (outcomes[i].unreadable) {
        run_.warn("Skipped unreadable message \"" + batch[i].message.subject() + "\": " +
                  outcomes[i].unreadable->render());
      } else if (outcomes[i].partial) {
        run_.warn("Wrote \"" + batch[i].message.subject() + "\" without an attachment that could not be read: " +
                  outcomes[i].partial->render());
      }
    }
    if (failure) return fail(EngineError::invalid_operation(*failure));
    if (complete) run_.commit_keys();
    else run_.pending_keys.clear();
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
  std::string format_;
  std::string extension_;
  PropertyNameLookup names_;
  // Paths taken in this run, ASCII lower case.
  std::unordered_set<std::string> used_;
};

}  // namespace

RoadResult export_item_files(ExportRun& run, const ExportSources& sources, const ExportTarget& target,
                             std::string_view format_id) {
  ItemFilesRoad road(run, std::string(format_id));
  auto walked = walk_source_trees(run, sources, [&](const FolderPlace& place, std::unordered_set<std::string>& visited) {
    const NameIdMap* names = place.archive->names();
    road.set_names(names ? property_names_from(*names) : PropertyNameLookup{});
    return road.walk(place, target.folder, "", false, visited);
  });
  if (!walked) return std::unexpected(walked.error().render());
  return {};
}

}  // namespace qx

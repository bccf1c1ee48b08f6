// The MBOX road: one file for the whole run (folders only choose and order
// the items), optionally split into parts of a chosen size.
#include "engine/common/names.h"
#include "engine/common/try.h"
#include "engine/mail_docs/mbox_entry.h"
#include "engine/mail_docs/mime_builder.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

namespace fs = std::filesystem;

// Messages estimated above this are written straight from the message
// instead of being prepared as one text on a worker thread.
constexpr std::uint64_t kPreparedEntryLimit = 16ull << 20;

struct MboxExportFile {
  fs::path base_path;
  MboxStream stream;
  std::uint64_t part_number = 0;
  std::uint64_t split_size = 0;

  // Starts a new part when the current one is full. Parts are named from
  // the first file's stem: stem_part1.mbox, stem_part2.mbox, ...
  Result<void> roll_over_if_full() {
    if (split_size == 0 || stream.bytes_written < split_size) return {};
    TRY(stream.file.flush());
    ++part_number;
    std::string stem = base_path.stem().string();
    if (stem.empty()) stem = "Export";
    const fs::path folder = base_path.has_parent_path() ? base_path.parent_path() : fs::path(".");
    const fs::path path = TRY(unique_output_path(folder / (stem + "_part" + std::to_string(part_number) + ".mbox")));
    BufferedFile next = TRY(BufferedFile::open(path, OpenMode::Truncate));
    next.write_behind();
    (void)stream.file.close();
    stream = MboxStream{std::move(next), 0};
    return {};
  }

  Result<void> write_prepared(std::string&& entry) {
    TRY(roll_over_if_full());
    return stream.write_owned(std::move(entry));
  }

  Result<void> write_item(LoopItem& loop_item) {
    TRY(roll_over_if_full());
    OutlookMessage& item = *loop_item.message;
    const MimeMessage mime = take_mime_message(item);
    return write_mbox_message(stream, item, mime, &loop_item.error);
  }
};

}  // namespace

RoadResult export_mbox(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  fs::path path;
  OpenMode mode = OpenMode::Truncate;
  if (target.save_path.size() >= kTbDirMarker.size() && target.save_path.ends_with(kTbDirMarker)) {
    // The mail-folder file of a Thunderbird-style tree: only the trailing
    // marker goes, and mail already in that folder stays.
    path = target.save_path.substr(0, target.save_path.size() - kTbDirMarker.size());
    mode = OpenMode::Append;
  } else {
    const std::string name = target.combined ? "Combined_Export.mbox" : target.base_name + ".mbox";
    auto unique = unique_output_path(target.folder / name);
    if (!unique) return std::unexpected(unique.error().render());
    path = std::move(*unique);
  }
  auto file = BufferedFile::open(path, mode);
  if (!file) return std::unexpected(file.error().render());
  // The copy into the page cache runs beside the export thread.
  file->write_behind();
  MboxExportFile out{path, MboxStream{std::move(*file), 0}, 0, run.filters.split_size_bytes()};

  ItemLoop loop;
  loop.with_attachments = !run.filters.exclude_attachments;
  loop.render_details = true;
  loop.prepare = [](LoopItem& item) {
    // Small messages become their entry text on the worker thread; large
    // ones are streamed by the writer so that they never exist as one text.
    OutlookMessage& message = *item.message;
    std::uint64_t bytes = 0;
    for (const MailAttachment& a : message.attachments) bytes += a.content.size();
    if (bytes > kPreparedEntryLimit) return;
    MimeMessage mime = take_mime_message(message);
    auto text = mbox_entry_text(message, mime);
    if (!text) {
      item.error = std::move(text.error());  // an attachment that cannot be read
      return;
    }
    item.payload = std::move(*text);
    item.prepared = true;
  };
  loop.write = [&out](LoopItem& item) -> Result<void> {
    if (item.prepared) return out.write_prepared(std::move(item.payload));
    return out.write_item(item);
  };
  auto walked = walk_sources(run, sources, [&](const FolderPlace& place) { return run_item_loop(run, place, loop); });

  auto closed = out.stream.file.close();
  if (!walked) return std::unexpected(walked.error().render());
  if (!closed) return std::unexpected(closed.error().render());
  run.report_line("[SUCCESS] MBOX saved: " + path.string());
  return {};
}

}  // namespace qx

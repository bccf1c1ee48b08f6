// The container exports that put a whole export into one file per volume:
// OLM packages, Zimbra TGZ archives and NSF export files, behind one
// interface, and the wrapper that splits an export into volumes.
//
// Errors are returned as their display text ("I/O error: ...",
// "Unsupported archive format: XYZ"), which the export shows as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mail_api/outlook_message.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx {

class ArchiveWriterImpl;

class ArchiveWriter {
 public:
  // format_code: "OLM", "TGZ" or "NSF", exactly (any other text, a
  // lower-case one included, fails with "Unsupported archive format: " and
  // the code). `title` names NSF databases; the others ignore it. Missing
  // parent folders are created; an existing file is replaced.
  static std::expected<ArchiveWriter, std::string> create(std::string_view format_code,
                                                          const std::filesystem::path& path, std::string_view title);

  ArchiveWriter(ArchiveWriter&&) noexcept;
  ArchiveWriter& operator=(ArchiveWriter&&) noexcept;
  // A writer dropped unfinished completes its file (errors ignored), so a
  // stopped export still leaves a valid container.
  ~ArchiveWriter();

  // Announces a folder that is to exist even without items (OLM and TGZ
  // write its directory entries; NSF has no folders).
  std::expected<void, std::string> add_folder(std::string_view folder_path);

  // What of an item's entry can be built before it is written, on any
  // thread and without a writer: for TGZ the message text (when the message
  // is small enough to hold it), else nothing. A build that fails gives
  // nothing too; writing the item then builds again and reports the error.
  static std::optional<std::string> prepare_item(std::string_view format_code, const OutlookMessage& item);

  // Writes one item into this volume; `folder_path` is the item's folder
  // below the archive root, "/"-separated. `prepared`, when given, is what
  // `prepare_item` built for this item and this format.
  std::expected<void, std::string> write_item(std::string_view folder_path, const OutlookMessage& item,
                                              const std::string* prepared = nullptr);

  // Completes and closes the file.
  static std::expected<void, std::string> finish(ArchiveWriter writer);

  const std::string& format_code() const;
  // Items written into this volume, and the volume's size estimate in
  // bytes, both from the writer's own counters (no I/O).
  std::uint64_t items_written() const;
  std::uint64_t size_estimate() const;

 private:
  explicit ArchiveWriter(std::unique_ptr<ArchiveWriterImpl> impl);
  std::unique_ptr<ArchiveWriterImpl> impl_;
};

// Writes an export's items into volumes of about `split_size` bytes (0: one
// file). The first volume keeps its plain name until a second one is
// needed; then it becomes "<stem>_part_001.<ext>" and the next ones
// "<stem>_part_002.<ext>", ... Each roll announces itself on the engine log
// ("STATUS: Splitting OLM archive (part 2)...").
class SplitArchiveWriter {
 public:
  SplitArchiveWriter(ArchiveWriter first, const std::filesystem::path& first_path, std::string title,
                     std::uint64_t split_size);

  // Rolls to a new volume when the current one has items and its estimate
  // reached the split size, then writes the item (`prepared`: as for
  // `ArchiveWriter::write_item`).
  std::expected<void, std::string> write_item(std::string_view folder_path, const OutlookMessage& item,
                                              const AppHandle& app, const std::string* prepared = nullptr);

  // The current volume's writer, or null after a failed roll.
  ArchiveWriter* backend() { return backend_ ? &*backend_ : nullptr; }
  // Takes the current volume's writer out (for the final finish).
  std::optional<ArchiveWriter> take_backend();

  // The first volume's path (after a split, its "_part_001" name).
  const std::filesystem::path& first_part_path() const { return first_part_path_; }
  const std::filesystem::path& current_path() const { return current_path_; }
  std::uint64_t part_number() const { return part_number_; }

 private:
  std::expected<void, std::string> roll(std::string_view folder_path, const AppHandle& app);

  std::filesystem::path output_dir_;
  std::string stem_;
  std::string extension_;
  std::string format_code_;
  std::string title_;
  std::filesystem::path first_part_path_;
  std::filesystem::path current_path_;
  std::optional<ArchiveWriter> backend_;
  std::uint64_t part_number_ = 1;
  std::uint64_t split_size_ = 0;
  bool first_part_renamed_ = false;
};

}  // namespace qx

/*
 * Puts the OLM, TGZ and NSF writers behind one interface and splits their output into volumes.
 * ArchiveWriter keeps the concrete writer in a variant and picks the matching call by its type.
 * SplitArchiveWriter owns the current ArchiveWriter and decides before each item whether to finish
 * it and open the next volume. After the last item the caller takes the writer out and passes it
 * to ArchiveWriter::finish, which reports errors from completing the file.
 */
#include "src/export_commands/archive_writer.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <system_error>
#include <variant>

#include "engine/common/names.h"
#include "engine/nsf/writer.h"
#include "engine/olm/writer.h"
#include "engine/zimbra/writer.h"

namespace qx {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Renders the engine's error to text, since the methods here report failures as strings.
std::expected<void, std::string> as_text(const Result<void>& result) {
  if (result) return {};
  return std::unexpected(result.error().render());
}

}  // namespace

// The code and the variant's alternative are set together in create and must agree:
// SplitArchiveWriter opens later volumes by this code.
class ArchiveWriterImpl {
 public:
  std::string code;
  std::variant<OlmWriter, ZimbraWriter, NsfWriter> writer;
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<ArchiveWriterImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here, not in the class, because unique_ptr needs the complete ArchiveWriterImpl to
// delete it. A moved-from writer has a null impl_, which the methods dereference unchecked, so it
// may only be assigned to or destroyed.
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;
ArchiveWriter::~ArchiveWriter() = default;  // each writer completes its own file when dropped

// The code is matched exactly, in upper case; "tgz" would end in the unsupported format error. The
// title is used for NSF only.
std::expected<ArchiveWriter, std::string> ArchiveWriter::create(std::string_view format_code,
                                                                const std::filesystem::path& path,
                                                                std::string_view title) {
  if (format_code == "OLM") {
    auto w = OlmWriter::create(path);
    if (!w) return std::unexpected(w.error().render());
    return ArchiveWriter(std::unique_ptr<ArchiveWriterImpl>(new ArchiveWriterImpl{"OLM", std::move(*w)}));
  }
  if (format_code == "TGZ") {
    // The gzip stream is compressed on up to 8 threads.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    auto w = ZimbraWriter::create(path, threads);
    if (!w) return std::unexpected(w.error().render());
    return ArchiveWriter(std::unique_ptr<ArchiveWriterImpl>(new ArchiveWriterImpl{"TGZ", std::move(*w)}));
  }
  if (format_code == "NSF") {
    auto w = NsfWriter::create(path, std::string(title));
    if (!w) return std::unexpected(w.error().render());
    return ArchiveWriter(std::unique_ptr<ArchiveWriterImpl>(new ArchiveWriterImpl{"NSF", std::move(*w)}));
  }
  return std::unexpected("Unsupported archive format: " + std::string(format_code));
}

std::expected<void, std::string> ArchiveWriter::add_folder(std::string_view folder_path) {
  return std::visit(
      [&](auto& w) -> std::expected<void, std::string> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, OlmWriter>) {
          w.add_folder(folder_path);
          return {};
        } else if constexpr (std::is_same_v<W, ZimbraWriter>) {
          return as_text(w.add_folder(folder_path));
        } else {
          return {};  // NSF files have no folders
        }
      },
      impl_->writer);
}

// Touches no writer, so worker threads can call it while another thread writes. An empty result is
// not a failure to report: the item then goes to write_item without a text and is built there.
std::optional<std::string> ArchiveWriter::prepare_item(std::string_view format_code, const OutlookMessage& item) {
  if (format_code != "TGZ" || !ZimbraWriter::builds_ahead(item)) return std::nullopt;
  auto text = ZimbraWriter::message_text(item);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Only the TGZ writer uses a prepared text, and only the NSF writer ignores the folder path.
std::expected<void, std::string> ArchiveWriter::write_item(std::string_view folder_path, const OutlookMessage& item,
                                                           const std::string* prepared) {
  return std::visit(
      [&](auto& w) -> std::expected<void, std::string> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, OlmWriter>) {
          return as_text(w.add_item(folder_path, item));
        } else if constexpr (std::is_same_v<W, ZimbraWriter>) {
          if (prepared != nullptr) return as_text(w.add_message_text(folder_path, item, *prepared));
          return as_text(w.add_message(folder_path, item));
        } else {
          return as_text(w.add_note(item));
        }
      },
      impl_->writer);
}

// Takes the writer by value, so it is used up whether or not completing the file succeeds. Going
// through here instead of just dropping it is what lets the caller see an error.
std::expected<void, std::string> ArchiveWriter::finish(ArchiveWriter writer) {
  return std::visit(
      [&](auto& w) -> std::expected<void, std::string> {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, OlmWriter>) {
          return as_text(w.close());
        } else {
          return as_text(w.finish());
        }
      },
      writer.impl_->writer);
}

const std::string& ArchiveWriter::format_code() const { return impl_->code; }

std::uint64_t ArchiveWriter::items_written() const {
  return std::visit(
      [](const auto& w) -> std::uint64_t {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, OlmWriter>) return w.items_written();
        else if constexpr (std::is_same_v<W, ZimbraWriter>) return w.messages_added();
        else return w.note_count();
      },
      impl_->writer);
}

std::uint64_t ArchiveWriter::size_estimate() const {
  return std::visit([](const auto& w) -> std::uint64_t { return w.size_estimate(); }, impl_->writer);
}

// Members are initialised in declaration order, so backend_ has to be declared after extension_
// and format_code_, which still read from `first` before it is moved away.
SplitArchiveWriter::SplitArchiveWriter(ArchiveWriter first, const std::filesystem::path& first_path, std::string title,
                                       std::uint64_t split_size)
    : output_dir_(first_path.parent_path()),
      stem_(first_path.stem().string()),
      extension_(lower_ascii(first.format_code())),
      format_code_(first.format_code()),
      title_(std::move(title)),
      first_part_path_(first_path),
      current_path_(first_path),
      backend_(std::move(first)),
      split_size_(split_size) {}

std::optional<ArchiveWriter> SplitArchiveWriter::take_backend() {
  std::optional<ArchiveWriter> out = std::move(backend_);
  // Moving from an optional leaves it engaged with an emptied writer. Only the reset makes the
  // test in write_item see that no writer is left.
  backend_.reset();
  return out;
}

// Finishes the current volume and opens the next. backend_ is empty from the start and filled
// again only at the very end, so after any failure later writes report a missing backend and
// take_backend returns nothing.
std::expected<void, std::string> SplitArchiveWriter::roll(std::string_view folder_path, const AppHandle& app) {
  emit_status(app, "Splitting " + format_code_ + " archive (part " + std::to_string(part_number_ + 1) + ")...");
  ArchiveWriter old = std::move(*backend_);
  backend_.reset();
  // The old volume must be complete before the rename below moves its file.
  if (auto finished = ArchiveWriter::finish(std::move(old)); !finished) return finished;

  // The first volume keeps its plain name until a second is needed: Mail.tgz becomes
  // Mail_part_001.tgz at the first split. Later splits skip this block.
  if (!first_part_renamed_) {
    auto target = unique_output_path(output_dir_ / (stem_ + "_part_001." + extension_));
    if (!target) return std::unexpected(target.error().render());
    std::error_code ec;
    if (std::filesystem::exists(current_path_, ec)) {
      std::filesystem::rename(current_path_, *target, ec);
      if (ec) {
        // The reserved name is given back; the reason is the rename's.
        std::error_code ignored;
        std::filesystem::remove(*target, ignored);
        return std::unexpected("Failed to rename archive split part 1: " + ec.message());
      }
    }
    // Callers report this path as the result, so it has to follow the rename.
    first_part_path_ = *target;
    first_part_renamed_ = true;
  }
  ++part_number_;
  char number[32];
  // Pads to three digits, so 2 gives "002"; 1000 and above simply grow wider.
  std::snprintf(number, sizeof number, "%03llu", static_cast<unsigned long long>(part_number_));
  auto path = unique_output_path(output_dir_ / (stem_ + "_part_" + number + "." + extension_));
  if (!path) return std::unexpected(path.error().render());
  auto created = ArchiveWriter::create(format_code_, *path, title_ + " Part " + std::to_string(part_number_));
  if (!created) return std::unexpected(created.error());
  // The new volume knows none of the folders announced earlier, so the current one is added before
  // its next item.
  if (auto announced = created->add_folder(folder_path); !announced) return announced;  // the new writer is dropped
  current_path_ = *path;
  backend_ = std::move(*created);
  return {};
}

std::expected<void, std::string> SplitArchiveWriter::write_item(std::string_view folder_path, const OutlookMessage& item,
                                                                const AppHandle& app, const std::string* prepared) {
  // The size is tested before the write, so a volume can pass the limit by its last item: with a
  // limit of 100 and an estimate of 99, the item still goes in, and the next one opens a new
  // volume. Requiring a written item prevents a run of empty volumes when the limit is smaller
  // than an empty archive. A split size of 0 turns splitting off.
  if (split_size_ != 0 && backend_ && backend_->items_written() > 0 && backend_->size_estimate() >= split_size_) {
    if (auto rolled = roll(folder_path, app); !rolled) return rolled;
  }
  if (!backend_) return std::unexpected(std::string("Archive backend missing"));
  // A text prepared before a split stays usable after it, because prepare_item doesn't depend on
  // the volume.
  return backend_->write_item(folder_path, item, prepared);
}

}  // namespace qx

/*
 * Builds an OLM package by turning each mail item into an XML record stored under its folder. An
 * item passes from add_item to the record writer for its kind, which returns the XML, and the XML
 * then goes into the ZIP64 package. Message and attachment numbers live in the shared State, so
 * they run through the whole package rather than restarting per folder. finish() adds the category
 * list and finalizes the package, after which add_item refuses items.
 */
#include "engine/olm/writer.h"

#include <cstdio>
#include <system_error>

#include "engine/common/text_util.h"
#include "engine/common/try.h"
#include "engine/olm/category.h"
#include "engine/olm/records.h"

namespace qx {

Result<OlmWriter> OlmWriter::create(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail(IoError::from_error_code(ec, parent.string()));
    }
  }
  auto file = TRY(BufferedFile::open(path, OpenMode::Truncate, kOlmFileBuffer));
  return OlmWriter(std::make_unique<State>(Zip64Writer(std::move(file))));
}

OlmWriter::~OlmWriter() {
  // A moved-from writer has a null state_ and must be skipped here.
  if (state_ && !state_->finalized) (void)finish();
}

void OlmWriter::add_folder(std::string_view folder_path) { state_->package.add_directory(olm_folder_path(folder_path) + "/"); }

Result<void> OlmWriter::add_item(std::string_view folder_path, const OutlookMessage& item) {
  State& s = *state_;
  if (s.finalized) return fail(EngineError::invalid_operation("OlmWriter already finalized"));
  const std::string folder = olm_folder_path(folder_path);
  s.package.add_directory(folder + "/");
  // The number is taken before anything is written, so an item that fails leaves a gap instead of
  // having its number used again.
  const std::uint64_t n = s.next_message++;
  char number[32];
  std::snprintf(number, sizeof number, "%05llu", static_cast<unsigned long long>(n));
  const std::string entry = folder + "/message_" + number + ".xml";
  const std::string cls = ascii_lowercase(item.string_prop(0x001A001F).value_or("IPM.Note"));
  const OlmItemKind kind = item.olm_item_kind();
  OlmAttachmentSink sink{s.package, s.next_attachment};
  std::string xml;
  // The first match wins, and either the kind or the class prefix is enough. A Task whose class
  // starts with "ipm.contact" is written as a contact.
  if (kind == OlmItemKind::Contact || cls.starts_with("ipm.contact")) {
    xml = write_olm_contact(item);
  } else if (kind == OlmItemKind::Appointment || cls.starts_with("ipm.appointment") ||
             cls.starts_with("ipm.schedule.meeting")) {
    xml = TRY(write_olm_calendar_event(sink, item, folder));
  } else if (kind == OlmItemKind::Task || cls.starts_with("ipm.task")) {
    xml = write_olm_task(item);
  } else if (kind == OlmItemKind::Note || cls.starts_with("ipm.stickynote")) {
    xml = write_olm_note(item);
  } else {
    xml = TRY(write_olm_email(sink, item, folder));
  }
  TRY(s.package.add_entry(entry, std::string_view(xml)));
  ++s.items_written;
  return {};
}

Result<void> OlmWriter::finish() {
  State& s = *state_;
  if (s.finalized) return {};
  // Set before the writes, so that a failed finish is not repeated by the destructor.
  s.finalized = true;
  if (!s.categories.empty()) TRY(s.package.add_entry("Categories.xml", std::string_view(olm_categories_xml(s.categories))));
  return s.package.finalize();
}

Result<void> OlmWriter::close() {
  auto finished = finish();
  // Runs even when finish() failed, so the file still gets closed; the earlier error is the one
  // returned.
  auto closed = state_->package.close();
  if (!finished) return finished;
  return closed;
}

std::uint64_t OlmWriter::size_estimate() const {
  const Zip64Writer& p = state_->package;
  return p.entry_count() * 110 + p.offset() + p.pending_directory_count() * 80 + 128;
}

}  // namespace qx

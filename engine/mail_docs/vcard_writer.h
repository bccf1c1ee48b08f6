// vCard 3.0 cards (RFC 2426) of contact views, and the file a vCard export
// writes them into.
//
// UTF-8 without byte-order mark, cards one after another, every line ended
// by CR LF, no folding. Values are escaped as iCalendar text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/common/output_folder.h"
#include "engine/mail_api/items.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

// The card, "BEGIN:VCARD" to "END:VCARD". REV is the time of the call.
std::string write_vcard(const ContactItem& contact);

// The formatted name: the display name unless blank, else given name and
// surname, else the subject, else "Unnamed Contact".
std::string vcard_formatted_name(const ContactItem& contact);

bool is_contact_class(std::string_view message_class);

// One output file, created only with its first card (missing parent folders
// too) behind a 64 KiB buffer, at the wanted path or, when something exists
// there, at the next free name ("Contacts (1).vcf"). Dropping it flushes
// what it holds.
class VcfFile {
 public:
  explicit VcfFile(std::filesystem::path wanted) : path_(std::move(wanted)) {}
  // The file `name` in the folder `dir` below `root`: with the first card
  // the folder is entered (made where missing) and the file made through
  // the folder's descriptor, never through a link. `root` outlives this.
  VcfFile(const OutputFolder& root, std::filesystem::path dir, std::string_view name)
      : path_(root.path() / dir / std::string(name)), root_(&root), dir_(std::move(dir)) {}

  Result<void> write_contact(const OutlookMessage& message);
  // Writes what the buffer holds through to the file (nothing when no card
  // was written yet).
  Result<void> flush();
  // Closes the file; the number of cards written.
  Result<std::uint64_t> finish();

  // The wanted path until the first card, then the path written.
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t count() const { return count_; }

 private:
  std::filesystem::path path_;
  const OutputFolder* root_ = nullptr;
  std::filesystem::path dir_;
  std::optional<BufferedFile> file_;
  std::uint64_t count_ = 0;
};

}  // namespace qx

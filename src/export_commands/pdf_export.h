// PDF documents of messages: a header box with the subject and the header
// fields, a separator, then the wrapped body over as many A4 pages as it
// needs. Drawn with cairo's PDF surface and pango (the system's sans-serif
// font, with fontconfig's fallback for scripts it lacks), PDF 1.4, the
// title in the document's metadata. Pages go to the file as they are
// finished, so a document of any length takes flat memory.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mail_api/outlook_message.h"
#include "src/export_commands/export_roads.h"

namespace qx {

// Lines of at most `width` characters (Unicode scalar values): words joined
// by single spaces, a longer word cut into pieces; line feeds, CR LF and CR
// end lines; never empty.
std::vector<std::string> wrap_text_lines(std::string_view text, std::size_t width);

struct PdfMessageOptions {
  std::string folder_path;  // shown as "Folder:" when not blank
  std::string timezone = "UTC";
  std::string date_format = "UK";
  bool exclude_attachments = false;
};

class PdfDocumentImpl;

class PdfExportDocument {
 public:
  // A document written to `path` (created or truncated) with this title.
  static std::expected<PdfExportDocument, std::string> create(const std::filesystem::path& path,
                                                              std::string_view title);
  PdfExportDocument(PdfExportDocument&&) noexcept;
  PdfExportDocument& operator=(PdfExportDocument&&) noexcept;
  ~PdfExportDocument();

  // Lays out one message, starting a new page unless it is the first.
  void render_message(const OutlookMessage& message, const PdfMessageOptions& options);
  // Completes the file.
  std::expected<void, std::string> save();

  int pages() const;

 private:
  explicit PdfExportDocument(std::unique_ptr<PdfDocumentImpl> impl);
  std::unique_ptr<PdfDocumentImpl> impl_;
};

// One message into its own document at `path`.
std::expected<void, std::string> export_message_pdf(const OutlookMessage& message, const std::filesystem::path& path,
                                                    const PdfMessageOptions& options);

// Every exported message of the run into one document.
RoadResult export_single_pdf(ExportRun& run, const ExportSources& sources, const ExportTarget& target);

}  // namespace qx

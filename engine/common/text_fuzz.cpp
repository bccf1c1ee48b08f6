// Fuzz target: arbitrary bytes through the text helpers that take outside
// input (options JSON, HTML bodies, attachment bytes, names, zone texts).
// Only faults matter; the results are dropped, except the name invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/common/attachment_sniff.h"
#include "engine/common/date_format.h"
#include "engine/common/export_filters.h"
#include "engine/common/html_text.h"
#include "engine/common/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qx::ExportFilters filters = qx::ExportFilters::from_query(text);
  (void)filters.split_size_bytes();
  (void)qx::html_to_text(text);
  (void)qx::clean_document_text(qx::html_to_document_text(text));
  (void)qx::force_utf8_meta_charset(text);
  (void)qx::sniff_attachment_kind(std::span<const std::uint8_t>(data, size));
  for (const std::string& name :
       {qx::sanitize_folder_name(text), qx::sanitize_file_name(text, 80), qx::sanitize_attachment_name(text)}) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.size() > qx::kMaxNameBytes)
      std::abort();
  }
  if (size <= 64) {
    (void)qx::format_date_in_zone(qx::DateTime{static_cast<std::int64_t>(size) * 86'400 * 365, 0}, text, text);
  }
  return 0;
}

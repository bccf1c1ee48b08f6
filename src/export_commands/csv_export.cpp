// The CSV road: one UTF-8 file listing every exported item, LF line ends,
// header "Type,Sender,Recipient,Subject,Date,Timezone,HasAttachments".
#include <optional>

#include "engine/common/date_format.h"
#include "engine/common/names.h"
#include "engine/mail_api/mail_tags.h"
#include "engine/mail_api/message_text.h"
#include "src/export_commands/export_roads.h"
#include "src/export_commands/export_walk.h"

namespace qx {

namespace {

// The column order must match the order of the appends in csv_row.
constexpr std::string_view kCsvHeader = "Type,Sender,Recipient,Subject,Date,Timezone,HasAttachments\n";

// Prefers the address and falls back to a name. The second name is tried only when the first is
// absent; one that is present but empty is kept.
std::string csv_sender(const OutlookMessage& item) {
  if (std::string address = exact_sender_address(item); !address.empty()) return address;
  std::optional<std::string> name = exact_string(item, tags::kSenderName);
  if (!name) name = exact_string(item, tags::kSentRepresentingName);
  return name.value_or(std::string());
}

// The filter wins over everything the item says. After it one sign is enough, and the stored
// properties come first because they answer even when attachments were not read.
bool csv_has_attachments(const OutlookMessage& item, const ExportFilters& filters) {
  if (filters.exclude_attachments) return false;
  if (auto it = item.properties.find(tags::kHasAttach);
      it != item.properties.end() && it->second.value.as_bool_or(false)) {
    return true;
  }
  // Only bit 0x10 counts: flags of 0x11 give true, flags of 0x01 do not.
  if (auto it = item.properties.find(tags::kMessageFlags);
      it != item.properties.end() && (it->second.value.as_i32_or(0) & 0x10) != 0) {
    return true;
  }
  return !item.attachments.empty();
}

std::string csv_row(const OutlookMessage& item, const ExportFilters& filters) {
  std::string row;
  row.append(csv_quote(exact_string(item, tags::kMessageClass).value_or("IPM.Note"))).push_back(',');
  row.append(csv_quote(csv_sender(item))).push_back(',');
  row.append(csv_quote(item.to_line())).push_back(',');
  row.append(csv_quote(clean_subject(item.subject()))).push_back(',');
  row.append(csv_quote(format_date_in_zone(message_date(item), filters.timezone, filters.date_format))).push_back(',');
  row.append(csv_quote(filters.timezone)).push_back(',');
  // Needs no quoting, as it can only be one of two fixed words.
  row.append(csv_has_attachments(item, filters) ? "true" : "false");
  row.push_back('\n');
  return row;
}

}  // namespace

// Empty text gives a pair of quotes. The text =a"b becomes "'=a""b", so a reader of the file sees
// an apostrophe that the item did not have.
std::string csv_quote(std::string_view text) {
  std::string out = "\"";
  // A cell that a spreadsheet would read as a formula is kept as text.
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@'))
    out.push_back('\'');
  for (char c : text) {
    if (c == '"') out.append("\"\"");
    else if (c == '\r' || c == '\n') out.push_back(' ');
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Creates the file and writes the header before walking, so an export without matching items still
// has its header row.
RoadResult export_combined_csv(ExportRun& run, const ExportSources& sources, const ExportTarget& target) {
  const std::string name = target.combined ? "Combined_Export.csv" : target.base_name + ".csv";
  auto path = unique_output_path(target.folder / name);
  if (!path) return std::unexpected(path.error().render());
  auto file = BufferedFile::open(*path, OpenMode::Truncate, 8192);
  if (!file) return std::unexpected(file.error().render());
  if (auto w = file->write(kCsvHeader); !w) return std::unexpected(w.error().render());

  ItemLoop loop;
  // Attachments are requested only for this filter; otherwise the last column rests on the item's
  // properties.
  loop.with_attachments = run.filters.export_only_attachments;
  const ExportFilters& filters = run.filters;
  // Builds the row from the item and the filters alone; the shared file is touched only in the
  // write step.
  loop.prepare = [&filters](LoopItem& item) {
    item.payload = csv_row(*item.message, filters);
    item.prepared = true;
  };
  loop.write = [&file](LoopItem& item) -> Result<void> { return file->write(item.payload); };
  auto walked = walk_sources(run, sources, [&](const FolderPlace& place) { return run_item_loop(run, place, loop); });

  // Closed before either result is checked, so a failed walk closes the file too; its error is
  // reported ahead of a close error.
  auto closed = file->close();
  if (!walked) return std::unexpected(walked.error().render());
  if (!closed) return std::unexpected(closed.error().render());
  run.report_line("[SUCCESS] CSV created: " + path->string());
  return {};
}

}  // namespace qx

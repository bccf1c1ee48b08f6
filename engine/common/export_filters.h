// The options of an export, scan-snapshot saving or migration run.
//
// The front end sends them as one JSON object (camelCase keys, exactly as
// the field comments below spell them) in the request's Query text. Reading
// never fails: any fault in the text gives the complete default record, and
// the texts are stored exactly as sent; their readers decide what they mean.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct ExportFilters {
  std::optional<std::vector<std::string>> pst_paths;        // "pstPaths"
  bool exclude_duplicates = false;                          // "excludeDuplicates"
  bool empty_folders = false;                               // "emptyFolders"
  bool exclude_attachments = false;                         // "excludeAttachments"
  bool preserve_folder_structure = false;                   // "preserveFolderStructure"
  bool split_pst_mbox = false;                              // "splitPstMbox"
  bool incremental_backup = false;                          // "incrementalBackup"
  bool skip_trash = false;                                  // "skipTrash"
  std::optional<std::vector<std::string>> specific_folders;  // "specificFolders"
  bool detailed_logging = false;                            // "detailedLogging"
  bool single_pdf = false;                                  // "singlePdf"
  std::string timezone = "UTC";                             // "timezone"
  std::optional<std::string> start_date;                    // "startDate"
  std::optional<std::string> end_date;                      // "endDate"
  std::optional<std::string> split_size;                    // "splitSize"
  std::optional<std::string> split_unit;                    // "splitUnit"
  bool export_only_attachments = false;                     // "exportOnlyAttachments"
  std::string date_format = "UK";                           // "dateFormat"

  // The record of defaults: timezone "UTC", dateFormat "UK", flags false,
  // lists and optional texts absent.
  static ExportFilters defaults() { return {}; }

  // Reads the Query text: white space around it is ignored; an empty text,
  // malformed JSON, anything but one object, a value of the wrong JSON type,
  // a key given twice, text after the object or nesting deeper than 128
  // levels all give defaults(). Keys that name no field are skipped with
  // their values.
  static ExportFilters from_query(std::string_view query);

  // Volume size in bytes, 0 for no split: splitSize (trimmed, an optional
  // '+' and decimal digits, fitting 64 bits) times the splitUnit factor
  // ("TB" 2^40, "GB" 2^30, anything else 2^20, ASCII case ignored),
  // saturating. 0 unless splitPstMbox is set.
  std::uint64_t split_size_bytes() const;

  friend bool operator==(const ExportFilters&, const ExportFilters&) = default;
};

}  // namespace qx

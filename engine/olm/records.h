// The XML records of an OLM package: e-mail (and every item that is not one
// of the kinds below), calendar event, task, note and contact; the mapping
// of export folder paths into the package; address lists, the attachment
// list (which stores the attachments as package entries) and categories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/olm/zip64_writer.h"

namespace qx {

struct OlmAddress {
  std::string address;
  std::string name;
  std::string address_type;
};

// Where attachments go: the package and the package-wide attachment number.
struct OlmAttachmentSink {
  Zip64Writer& package;
  std::uint64_t& next_attachment;
};

// The folder's path inside the package ("Local/com.microsoft.__Messages/..."):
// "\" is a separator, segments are trimmed, control characters removed, C1
// controls and bidirectional overrides made "_", cut to 200 bytes, and
// empty, "." and ".." segments dropped.
std::string olm_folder_path(std::string_view folder_path);

std::string write_olm_address_list(std::string_view element, const std::vector<OlmAddress>& entries, std::size_t depth);

// The item's keywords split at ";" and ",", trimmed, first spelling of each
// (ASCII case-insensitively) kept, in order.
std::vector<std::string> olm_item_categories(const OutlookMessage& item);

// The stored file name of an attachment: reserved and control characters
// and bidirectional overrides become "_", trimmed, "attachment.dat" when
// nothing is left. The member that holds it cuts it further (fit_file_name).
std::string olm_attachment_file_name(std::string_view name);

// Stores the attachments and returns the attachment-list element; an
// attached message is stored as its Internet mail text (".eml").
Result<std::string> write_olm_attachments(OlmAttachmentSink sink, const OutlookMessage& item,
                                          std::string_view olm_folder, std::size_t depth);

Result<std::string> write_olm_email(OlmAttachmentSink sink, const OutlookMessage& item, std::string_view olm_folder);
Result<std::string> write_olm_calendar_event(OlmAttachmentSink sink, const OutlookMessage& item,
                                             std::string_view olm_folder);
std::string write_olm_task(const OutlookMessage& item);
std::string write_olm_note(const OutlookMessage& item);
std::string write_olm_contact(const OutlookMessage& item);

}  // namespace qx

// Message-level text for the outputs: document bodies, the HTML export
// document with inlined images, the sender line and the date a message is
// shown with.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mail_api/outlook_message.h"

namespace qx {

// The plain body, or the HTML body converted, as the PNG rendering lays it
// out; never empty ("(No Content)").
std::string render_text_document(const OutlookMessage& message);

// The text of the item's body: the plain body; when that is blank, the text
// of the HTML body; when that is blank too, the text of the RTF body.
std::string readable_body_text(const OutlookMessage& message);

// The HTML export document: the HTML body with its cid: images inlined, or
// the plain body escaped inside <pre>.
std::string html_export_body(const OutlookMessage& message);

struct InlinedHtml {
  std::string html;
  // Positions in the attachment list of the attachments referenced outside
  // HTML comments.
  std::set<std::size_t> referenced;
};

// Replaces every "cid:<content id>" reference (ASCII case ignored) by a data
// URI of the attachment with that content id.
InlinedHtml inline_cid_images(std::string_view html, const OutlookMessage& message);

// The positions that `inline_cid_images` reports as referenced, found
// without encoding any image: attachments with bytes and a content id that a
// "cid:" reference outside an HTML comment names.
std::set<std::size_t> inline_image_positions(std::string_view html, const OutlookMessage& message);

// The message's files as a reader is shown them, by position in list order:
// every attachment except the images the HTML body shows in place
// (`inlined`) and the repeats of one listed before it (`repeats_attachment`:
// the same bytes under the same name). The reading pane's attachment list
// and the Attachments lines of the PDF and PNG documents all count these, so
// that they agree. Without `inlined`, the images of the message's own HTML
// body are left out.
std::vector<std::size_t> listed_attachments(const OutlookMessage& message, const std::set<std::size_t>& inlined);
std::vector<std::size_t> listed_attachments(const OutlookMessage& message);

// "Name <address>", the address alone when the two are equal ignoring ASCII
// case or there is no name, the name alone without an address, "Unknown"
// without either.
std::string sender_display(const OutlookMessage& message);

// The text of the exact tag or of its 8-bit twin, even when empty (a value
// that does not convert reads as empty); none when the message has neither.
std::optional<std::string> exact_string(const OutlookMessage& message, PropTag unicode_tag);

// The sender's Internet address (sender_internet_address) of the stored
// sender address read by exact_string, else the sent-representing one.
std::string exact_sender_address(const OutlookMessage& message);

// The text of an attachment's tag or of its 8-bit twin, the first that
// converts; none when neither does.
std::optional<std::string> attachment_string(const MailAttachment& attachment, PropTag unicode_tag);

// The date a message is shown with: delivery, submit, creation, then last
// modification time, the first that converts and lies after the year 1900.
std::optional<DateTime> message_date(const OutlookMessage& message);

}  // namespace qx

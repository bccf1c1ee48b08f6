// The message detail of the reading pane: header fields, bodies, header
// block, hexadecimal view, attachments, typed fields of contacts, tasks,
// appointments, sticky notes and journal entries, the security summary
// (S/MIME and DKIM) and every MAPI property. Built from a loaded message;
// nothing here touches a file.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/crypto/smime.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// The attachment's name: its file name when not blank, else its display
// name when not blank, else "Attachment".
std::string attachment_name(const MailAttachment& attachment);

// The name an attachment is listed, previewed and saved under: its
// `attachment_name`, with ".eml" added for an attached message that has no
// bytes of its own (it is handed out as its Internet mail text) unless the
// name already ends so.
std::string handed_out_name(const MailAttachment& attachment);

// The sender text: "Name <address>" when both are set and differ ignoring
// ASCII case, else the address, else the name, else "Unknown Sender". The
// representing name/address are used only when the sender's are absent.
std::string detail_sender_text(const OutlookMessage& message);

// Delivery, submit, then creation time: the first that converts; none (null
// in the detail) when its year is before 1901.
std::optional<DateTime> detail_date(const OutlookMessage& message);

// The stored transport headers (CRLF as LF), or a block built from the
// message's fields. No trailing line break.
std::string build_header_block(const OutlookMessage& message, const std::string& sender, const std::string& subject,
                               const std::optional<std::string>& date_text, const std::string& message_class);

// The typed fields for the five item classes (exact class text), else null.
nlohmann::json item_extra_data(const OutlookMessage& message, const std::string& message_class);

// {"smime", "encrypted", "dkim"}. `smime.valid` is true only for an intact
// signature whose signer chains to a trusted root; an intact signature of an
// untrusted signer says so in `error`, with `intact` true.
nlohmann::json message_security_info(const OutlookMessage& message, const std::string& header_block,
                                     const SmimeTrust& trust = {});

// {"name", "index", "size"} per attachment of `listed_attachments`: the
// inline images already embedded in the HTML and the repeats of an
// attachment listed before it (identical bytes under the same name) are left
// out; attached messages and files that only share name and size are all
// listed. The name is `handed_out_name`.
nlohmann::json attachment_entries(const OutlookMessage& message, const std::set<std::size_t>& inlined);

// The whole MessageDetail object.
nlohmann::json build_message_detail(const OutlookMessage& message, const SmimeTrust& trust = {});

}  // namespace qx

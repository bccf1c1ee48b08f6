// MBOX entries: every MBOX file the system writes is a sequence of them, one
// per item.
//
// An entry is the separator line "From <address> <date>", the two Mozilla
// status lines (unless the message text carries its own X-Mozilla-Status),
// the item's Internet message text with CR LF line ends, and one empty line.
// Body lines that match ^>*From  gain one ">" (mboxrd), so every reader can
// undo the escaping exactly; header lines are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/mail_api/mime_message.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

// One output file and the bytes handed to it since it was opened.
struct MboxStream {
  BufferedFile file;
  std::uint64_t bytes_written = 0;

  Result<void> write(std::string_view bytes);
  // The same for a text the caller is done with (see BufferedFile::write_owned).
  Result<void> write_owned(std::string&& bytes);
};

// Appends the entry of one item. Does not flush. When an attachment cannot
// be read, the entry is cut off the file again and the error returned, or,
// with `unreadable` given, stored there while the call succeeds. Other
// failures may leave part of the entry.
Result<void> write_mbox_message(MboxStream& stream, const OutlookMessage& item);

// The same with the item's message record already made (take_mime_message
// lets a caller that is done with the item avoid copying its attachments).
// The separator line and the status come from `item`; the text from `mime`.
Result<void> write_mbox_message(MboxStream& stream, const OutlookMessage& item, const MimeMessage& mime,
                                std::optional<EngineError>* unreadable = nullptr);

// The whole entry as one text (what write_mbox_message appends).
Result<std::string> mbox_entry_text(const OutlookMessage& item, const MimeMessage& mime);

// The separator line without its CR LF: "From " + address + " " + date.
// The address is the sender's (PR_SENDER_EMAIL_ADDRESS, else, only when the
// item has no such property, PR_SENT_REPRESENTING_EMAIL_ADDRESS), with
// white space and control characters replaced by "_" so that the line keeps
// its shape; "MAILER-DAEMON" when blank. The date is the item's best date
// in UTC ("Thu Mar 07 14:05:09 2024"); an item without any date is dated at
// the epoch rather than at the moment of the export.
std::string mbox_separator_line(const OutlookMessage& item);

}  // namespace qx

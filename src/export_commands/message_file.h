// One message into one file: Internet mail text (EML), an Outlook message
// file (MSG), a plain-text rendering (TXT) or a TNEF stream; with no kind
// given, the kind follows the file's extension (ics, vcf and emlx go to
// their own writers, tnef to TNEF, eml to EML, txt to TXT, anything else
// MSG).
#pragma once

#include <filesystem>
#include <optional>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/msg/property_names.h"

namespace qx {

enum class MessageFileKind : std::uint8_t { Eml = 0, Msg = 1, Txt = 2, Tnef = 3 };

struct MessageFileOptions {
  // Names of the message's named properties, for MSG files and TNEF.
  PropertyNameLookup property_names;
};

// Creates (or truncates) the file and writes the message. I/O failures
// leave what was written; an EML whose attachment fails half-way is
// removed. (The export tells the archive's failures from the output's by
// watching the attachments it hands in.)
Result<void> write_message_file(const OutlookMessage& message, const std::filesystem::path& path,
                                std::optional<MessageFileKind> kind, const MessageFileOptions& options = {});

// The TXT rendering: From, To, Cc (when not blank), Subject, Date (the
// delivery time in UTC, when known), an empty line, the plain body and a
// final line feed.
std::string message_text_file(const OutlookMessage& message);

}  // namespace qx

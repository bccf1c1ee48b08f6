// Apple Mail message files (.emlx): a line with the byte length of the
// Internet mail text, that text, then an XML property list with the
// message's flags, date received and subject.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"
#include "engine/mail_docs/buffered_file.h"

namespace qx {

// "&", "<", ">", '"' and "'" as entities ("&" first), and every character
// XML 1.0 forbids (C0 controls but tab, LF and CR; U+FFFE, U+FFFF) left out.
std::string escape_xml_text(std::string_view text);

// The property list: flags, date-received and, when not empty, subject.
std::string write_emlx_plist(std::int64_t flags, std::int64_t date_received, std::string_view subject);

// Writes the message: the length line is counted before any attachment byte
// is read, and the text then written with the same boundaries, so that a
// large attachment is never held whole.
Result<void> write_emlx(const OutlookMessage& message, BufferedFile& output);

// Creates (or truncates) the file and writes the message into it. An empty
// path: "File path cannot be empty".
Result<void> write_emlx_file(const OutlookMessage& message, const std::filesystem::path& path);

}  // namespace qx

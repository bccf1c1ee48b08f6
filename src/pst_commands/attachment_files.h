// Attachment preview and save: the MIME type a preview is shown as, and
// writing an attachment's bytes where the user chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// Most attachment bytes one preview reply carries; a larger attachment is
// cut there and the reply says so.
inline constexpr std::size_t kPreviewByteLimit = 32 * 1024 * 1024;

// By the extension of the name (ASCII case ignored) when it is in the table,
// else by the content (compound file, message, calendar, vCard), else
// "application/octet-stream".
std::string attachment_mime_type(std::string_view name, std::span<const std::uint8_t> data);

// {"success", "base64", "mimeType", "fileName"} plus, for a cut preview,
// "truncated": true and "size" (the whole attachment's byte count).
// An attached message without bytes of its own is handed out, here and by
// save_attachment_bytes, as its Internet mail text named with ".eml".
nlohmann::json attachment_preview_reply(const MailAttachment& attachment, std::size_t limit = kPreviewByteLimit);

// Writes the attachment's bytes to `save_path`, creating or replacing the
// file; no folder is created. When `save_path` names an existing folder, the
// file goes into it as a new file under the attachment's name made safe
// (one component, never outside that folder), numbered " (1)", " (2)", ...
// when that name is taken; nothing there is replaced or written through.
// Answers the path written.
Result<std::filesystem::path> save_attachment_bytes(const MailAttachment& attachment, const std::string& save_path);

}  // namespace qx

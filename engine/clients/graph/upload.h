// Attachments of a created Graph message: up to 3 MiB in one POST with the
// bytes as Base64, larger ones through an upload session in PUT chunks of
// 3,276,800 bytes (no token on the chunks; the upload URL must be https).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/clients/graph/client.h"
#include "engine/common/attachment_data.h"
#include "engine/mail_api/outlook_message.h"

namespace qx {

// Success, or the display text of the error (kind prefix and text).
using GraphOutcome = std::expected<void, std::string>;

inline constexpr std::size_t kGraphDirectUploadLimit = 3'145'728;
inline constexpr std::size_t kGraphUploadChunk = 3'276'800;

asio::awaitable<GraphOutcome> graph_upload_attachment(GraphClient client, std::string message_id,
                                                      MailAttachment attachment,
                                                      std::optional<AbortSignal> abort = std::nullopt);

// An attached message has no bytes of its own: it goes as a file of its
// Internet mail text ("message/rfc822" unless the attachment names another
// type, ".eml" added to its names). Other attachments are left alone.
// Called by graph_upload_attachment.
Result<void> embedded_message_as_file(MailAttachment& attachment);

// The values sent for an attachment.
struct GraphAttachmentFields {
  std::string name;          // display name, else file name, else "attachment.bin"
  std::string content_type;  // MIME type, else application/octet-stream
  std::optional<std::string> content_id;  // PR_ATTACH_CONTENT_ID without blanks and angle brackets
  std::uint64_t size = 0;
};
GraphAttachmentFields graph_attachment_fields(const MailAttachment& attachment);

// "bytes <first>-<last>/<size>".
std::string graph_content_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size);

// The attachment's bytes, whichever way the model holds them.
struct AttachmentBytes {
  std::shared_ptr<const Binary> owned;
  std::span<const std::uint8_t> bytes;
};
Result<AttachmentBytes> attachment_bytes(const Binary& content);
Result<AttachmentBytes> attachment_bytes(const AttachmentData& content);

}  // namespace qx

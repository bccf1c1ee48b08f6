// One archive message created in an Office 365 mail folder through Graph:
// the message document (subject, body, sender, recipients, read state,
// Internet message id, flags and times as extended properties), one POST,
// then the attachments (two at a time); an attachment failure deletes the
// created message again, so the mailbox holds the whole message or nothing.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/clients/graph/records.h"
#include "engine/clients/graph/upload.h"
#include "engine/mail_api/mime_message.h"

namespace qx {

inline constexpr std::size_t kGraphAttachmentsInFlight = 2;

asio::awaitable<GraphOutcome> graph_create_message(OutlookMessage message, GraphClient client, std::string folder_id,
                                                   bool skip_attachments,
                                                   std::optional<AbortSignal> abort = std::nullopt);

// The message document as sent (for tests and callers that log its shape).
nlohmann::json graph_message_document(const OutlookMessage& message, const MimeMessage& mime);

}  // namespace qx

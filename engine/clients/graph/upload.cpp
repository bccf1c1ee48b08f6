#include "engine/clients/graph/upload.h"

#include "engine/common/base64.h"
#include "engine/mail_docs/mime_builder.h"
#include "engine/common/text_util.h"

namespace qx {
namespace {

constexpr PropTag kAttachContentIdW = 0x3712001F;
constexpr PropTag kAttachContentIdA = 0x3712001E;

std::optional<std::string> content_id_of(const MailAttachment& attachment) {
  const auto& props = attachment.properties;
  auto found = props.find(kAttachContentIdW);
  PropTag tag = kAttachContentIdW;
  if (found == props.end()) {
    found = props.find(kAttachContentIdA);
    tag = kAttachContentIdA;
  }
  if (found == props.end()) return std::nullopt;
  auto text = found->second.value.to_text(tag);
  if (!text) return std::nullopt;
  std::string_view id = trim_text(*text);
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string display(const EngineError& error) { return error.render(); }

bool ends_with_eml(std::string_view name) {
  return name.size() >= 4 && ascii_lowercase(name.substr(name.size() - 4)) == ".eml";
}

}  // namespace

Result<void> embedded_message_as_file(MailAttachment& attachment) {
  if (!attachment.is_embedded_message() || !attachment.content.empty()) return {};
  auto text = build_mime_message(attachment.embedded_message->to_mime_message());
  if (!text) return fail(text.error());
  attachment.content = Binary(text->begin(), text->end());
  if (is_blank_text(attachment.mime_type) || attachment.mime_type == "application/octet-stream")
    attachment.mime_type = "message/rfc822";
  for (std::string* name : {&attachment.display_name, &attachment.file_name})
    if (!is_blank_text(*name) && !ends_with_eml(*name)) *name += ".eml";
  attachment.embedded_message.reset();
  return {};
}

Result<AttachmentBytes> attachment_bytes(const Binary& content) { return AttachmentBytes{nullptr, std::span(content)}; }

Result<AttachmentBytes> attachment_bytes(const AttachmentData& content) {
  if (const Binary* held = content.in_memory()) return AttachmentBytes{nullptr, std::span(*held)};
  auto all = content.read_all();
  if (!all) return fail(all.error());
  auto owned = std::make_shared<const Binary>(std::move(*all));
  return AttachmentBytes{owned, std::span(*owned)};
}

GraphAttachmentFields graph_attachment_fields(const MailAttachment& attachment) {
  GraphAttachmentFields fields;
  if (!is_blank_text(attachment.display_name))
    fields.name = attachment.display_name;
  else if (!is_blank_text(attachment.file_name))
    fields.name = attachment.file_name;
  else
    fields.name = "attachment.bin";
  fields.content_type = is_blank_text(attachment.mime_type) ? std::string("application/octet-stream") : attachment.mime_type;
  fields.content_id = content_id_of(attachment);
  fields.size = attachment.content.size();
  return fields;
}

std::string graph_content_range(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size);
}

asio::awaitable<GraphOutcome> graph_upload_attachment(GraphClient client, std::string message_id,
                                                      MailAttachment attachment, std::optional<AbortSignal> abort) {
  if (auto converted = embedded_message_as_file(attachment); !converted)
    co_return std::unexpected(display(converted.error()));
  auto fields = graph_attachment_fields(attachment);
  auto content = attachment_bytes(attachment.content);
  if (!content) co_return std::unexpected(display(content.error()));
  std::string url = client.user_path() + "/messages/" + graph_path_segment(message_id) + "/attachments";

  if (fields.size <= kGraphDirectUploadLimit) {
    nlohmann::json body = {{"@odata.type", "#microsoft.graph.fileAttachment"},
                           {"name", fields.name},
                           {"contentType", fields.content_type},
                           {"contentBytes", base64_encode(content->bytes)},
                           {"isInline", fields.content_id.has_value()},
                           {"contentId", fields.content_id ? nlohmann::json(*fields.content_id) : nlohmann::json()}};
    auto answer = co_await parse_graph_json(client, HttpMethod::Post, url, std::move(body), abort);
    if (!answer) co_return std::unexpected(display(answer.error()));
    co_return GraphOutcome{};
  }

  nlohmann::json session_body = {{"AttachmentItem",
                                  {{"attachmentType", "file"},
                                   {"name", fields.name},
                                   {"size", fields.size},
                                   {"contentType", fields.content_type}}}};
  auto session = co_await parse_graph_json(client, HttpMethod::Post, url + "/createUploadSession",
                                           std::move(session_body), abort);
  if (!session) co_return std::unexpected(display(session.error()));
  auto upload_url = session->is_object() ? session->find("uploadUrl") : session->end();
  if (!session->is_object() || upload_url == session->end() || !upload_url->is_string())
    co_return std::unexpected(display(EngineError::invalid_data("Missing uploadUrl in Graph session")));
  const std::string target = upload_url->get<std::string>();
  // The chunks go without a token, but to wherever the session says: never
  // in the clear.
  if (!ascii_istarts_with(target, "https://"))
    co_return std::unexpected(display(EngineError::invalid_data("Graph upload session URL is not https")));

  std::uint64_t offset = 0;
  while (offset < fields.size) {
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(fields.size - offset, kGraphUploadChunk));
    // Each attempt's body is the chunk's one copy; a retry copies it again.
    const std::string_view chunk(reinterpret_cast<const char*>(content->bytes.data() + offset), length);
    std::uint32_t retries = 0;
    while (true) {
      if (!co_await wait_for_throttle(client.throttle(), abort))
        co_return std::unexpected(display(EngineError::invalid_operation("Graph request cancelled")));
      auto permit = co_await AsyncSemaphore::acquire(client.request_semaphore());
      if (!permit) co_return std::unexpected(display(EngineError::protocol("Graph request semaphore closed")));
      HttpRequest request{.method = HttpMethod::Put, .url = target, .body = std::string(chunk), .abort = abort};
      add_header(request, "Content-Range", graph_content_range(offset, length, fields.size));
      add_header(request, "Content-Type", "application/octet-stream");
      request.want_body = [retries](int status, const HttpHeaders&) {
        return !(is_retryable_status(status) && retries < kGraphRetryLimit);
      };
      auto answer = co_await client.http().send(std::move(request));
      if (!answer)
        co_return std::unexpected(display(EngineError::protocol("Graph upload chunk failed: " + answer.error().detail())));
      if (is_retryable_status(answer->status) && retries < kGraphRetryLimit) {
        ++retries;
        auto delay = retry_after_delay(answer->headers, retries);
        permit->release();
        if (!co_await throttle_after_response(client.throttle(), delay, abort))
          co_return std::unexpected(display(EngineError::invalid_operation("Graph request cancelled")));
        continue;
      }
      std::string text = answer->body_error ? std::string() : answer->text();
      permit->release();
      if (!answer->ok())
        co_return std::unexpected(display(EngineError::protocol(
            "Graph chunked upload failed (HTTP " + http_status_text(answer->status) + "): " + one_line_text(text))));
      break;
    }
    offset += length;
  }
  co_return GraphOutcome{};
}

}  // namespace qx

#include "engine/clients/graph/message.h"

#include "engine/clients/runtime/task_set.h"
#include "engine/common/text_util.h"

namespace qx {
namespace {

constexpr PropTag kMessageFlags = 0x0E070003;
constexpr PropTag kClientSubmitTime = 0x00390040;
constexpr PropTag kMessageDeliveryTime = 0x0E060040;
constexpr std::int32_t kFlagRead = 0x01;
constexpr std::int32_t kFlagUnsent = 0x08;
constexpr std::int32_t kFlagHasAttach = 0x10;

std::optional<DateTime> time_prop(const OutlookMessage& message, PropTag tag) {
  auto found = message.properties.find(tag);
  if (found == message.properties.end()) return std::nullopt;
  return found->second.value.as_datetime();
}

std::vector<GraphEmailAddress> pairs(const std::vector<MailAddressPair>& list) {
  std::vector<GraphEmailAddress> out;
  out.reserve(list.size());
  for (const auto& pair : list) out.push_back({pair.address, pair.display_name});
  return out;
}

}  // namespace

nlohmann::json graph_message_document(const OutlookMessage& message, const MimeMessage& mime) {
  std::int32_t flags = 0;
  if (auto found = message.properties.find(kMessageFlags); found != message.properties.end())
    flags = found->second.value.as_i32_or(0);
  if (!message.attachments.empty()) flags |= kFlagHasAttach;
  flags &= ~kFlagUnsent;
  const bool is_read = (flags & kFlagRead) != 0;

  nlohmann::json extended = nlohmann::json::array();
  extended.push_back({{"id", "Integer 0x0e07"}, {"value", std::to_string(flags)}});
  if (auto submit = time_prop(message, kClientSubmitTime))
    extended.push_back({{"id", "SystemTime 0x0039"}, {"value", datetime_to_rfc3339(*submit)}});
  if (auto delivery = time_prop(message, kMessageDeliveryTime))
    extended.push_back({{"id", "SystemTime 0x0e06"}, {"value", datetime_to_rfc3339(*delivery)}});

  nlohmann::json document = nlohmann::json::object();
  document["subject"] = mime.subject;
  if (!mime.html_text.empty())
    document["body"] = {{"contentType", "HTML"}, {"content", mime.html_text}};
  else
    document["body"] = {{"contentType", "Text"}, {"content", mime.plain_text}};
  std::string from_address(trim_text(mime.from_address));
  if (from_address.find('@') != std::string::npos)
    document["from"] = {{"emailAddress", {{"address", from_address}, {"name", mime.from_name}}}};
  auto add_recipients = [&](const char* key, const std::vector<MailAddressPair>& list) {
    auto recipients = graph_recipients_from_addresses(pairs(list));
    if (!recipients.empty()) document[key] = recipients;
  };
  add_recipients("toRecipients", mime.to);
  add_recipients("ccRecipients", mime.cc);
  add_recipients("bccRecipients", mime.bcc);
  document["isRead"] = is_read;
  std::string message_id(trim_text(mime.message_id));
  if (!message_id.empty() && message_id.front() == '<' && message_id.back() == '>' &&
      message_id.find('@') != std::string::npos)
    document["internetMessageId"] = message_id;
  document["singleValueExtendedProperties"] = std::move(extended);
  return document;
}

asio::awaitable<GraphOutcome> graph_create_message(OutlookMessage message, GraphClient client, std::string folder_id,
                                                   bool skip_attachments, std::optional<AbortSignal> abort) {
  std::string url = client.user_path() + "/mailFolders/" + graph_path_segment(folder_id) + "/messages";
  nlohmann::json document;
  {
    // The MIME record holds copies of the attachments: gone before any upload.
    MimeMessage mime = message.to_mime_message();
    document = graph_message_document(message, mime);
  }
  auto created = co_await parse_graph_json(client, HttpMethod::Post, url, std::move(document), abort);
  if (!created) co_return std::unexpected(created.error().render());
  const std::string message_id = parse_graph_message(*created).id;

  if (skip_attachments || message.attachments.empty()) co_return GraphOutcome{};
  if (message_id.empty())
    co_return std::unexpected(
        EngineError::invalid_data("Graph created the message without an id; its attachments cannot be added").render());

  std::optional<std::string> attachment_error;
  if (message.attachments.size() == 1) {
    auto uploaded = co_await graph_upload_attachment(client, message_id, std::move(message.attachments.front()), abort);
    if (!uploaded) attachment_error = uploaded.error();
  } else {
    auto executor = co_await asio::this_coro::executor;
    auto permits = std::make_shared<AsyncSemaphore>(kGraphAttachmentsInFlight);
    TaskSet<GraphOutcome> tasks(executor);
    AbortSignal task_abort = tasks.abort_signal();
    // The caller's abort reaches the uploads through the set's signal.
    AbortSignal::Registration forward;
    if (abort) forward = abort->on_abort([task_abort] { task_abort.abort(); });
    // Each task owns its permit, attachment and client copy.
    auto upload_task = [](AsyncSemaphore::Permit permit, GraphClient client, std::string id, MailAttachment attachment,
                          AbortSignal abort) -> asio::awaitable<GraphOutcome> {
      auto outcome = co_await graph_upload_attachment(std::move(client), std::move(id), std::move(attachment), abort);
      permit.release();
      co_return outcome;
    };
    for (auto& attachment : message.attachments) {
      auto permit = co_await AsyncSemaphore::acquire(permits);
      if (!permit) {
        attachment_error = "Attachment upload semaphore closed";
        break;
      }
      tasks.spawn(upload_task(std::move(*permit), client, message_id, std::move(attachment), task_abort));
    }
    while (!attachment_error) {
      auto outcome = co_await tasks.join_next();
      if (!outcome) break;
      if (!*outcome)
        attachment_error = "Attachment task error: " + outcome->error();
      else if (!**outcome)
        attachment_error = (*outcome)->error();
    }
    tasks.abort_all();
  }
  if (!attachment_error) co_return GraphOutcome{};
  std::string delete_url = client.user_path() + "/messages/" + graph_path_segment(message_id);
  co_await graph_request(client, HttpMethod::Delete, delete_url, std::nullopt, false);
  co_return std::unexpected(*attachment_error);
}

}  // namespace qx

#include "engine/clients/exchange/service.h"

#include <charconv>

#include "engine/common/text_util.h"

namespace qx {
namespace {

constexpr auto kEwsRequestTimeout = std::chrono::seconds(60);

constexpr std::string_view kDistinguishedFolders[] = {"msgfolderroot", "inbox",    "drafts",   "sentitems",
                                                      "deleteditems",  "outbox",   "junkemail", "calendar",
                                                      "contacts",      "tasks",    "notes",    "journal"};

std::uint64_t count_of(const XmlElement* element) {
  if (element == nullptr) return 0;
  std::string_view text = trim_text(element->text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

std::string_view exchange_version_name(ExchangeVersion version) {
  switch (version) {
    case ExchangeVersion::Exchange2007: return "Exchange2007";
    case ExchangeVersion::Exchange2007_SP1: return "Exchange2007_SP1";
    case ExchangeVersion::Exchange2010: return "Exchange2010";
    case ExchangeVersion::Exchange2010_SP1: return "Exchange2010_SP1";
    case ExchangeVersion::Exchange2010_SP2: return "Exchange2010_SP2";
    case ExchangeVersion::Exchange2013: return "Exchange2013";
    case ExchangeVersion::Exchange2016: return "Exchange2016";
  }
  return "Exchange2016";
}

EwsClient::EwsClient(const ClientContext& context, HttpClient http)
    : http_(std::move(http)), throttle_(std::make_shared<HttpThrottle>(context.clock)) {}

Result<std::shared_ptr<EwsClient>> EwsClient::create(const ClientContext& context, std::string server_url,
                                                     std::optional<std::string> bearer_token,
                                                     std::optional<std::pair<std::string, std::string>> basic_credentials,
                                                     ExchangeVersion version) {
  auto options = http_options_for(context.settings);
  options.total_timeout = kEwsRequestTimeout;
  auto http = HttpClient::create(context.executor, options);
  if (!http) {
    const auto& detail = http.error().detail();
    if (detail.starts_with("HTTP client init failed: ")) return fail(http.error());
    return fail(EngineError::protocol("HTTP client init failed: " + detail));
  }
  auto client = std::make_shared<EwsClient>(context, std::move(*http));
  while (!server_url.empty() && server_url.back() == '/') server_url.pop_back();
  client->server_url_ = std::move(server_url);
  client->bearer_token_ = std::move(bearer_token);
  client->basic_credentials_ = std::move(basic_credentials);
  client->version_ = version;
  return client;
}

Result<std::shared_ptr<EwsClient>> EwsClient::with_basic_auth(const ClientContext& context, std::string server_url,
                                                              std::string user, std::string password,
                                                              ExchangeVersion version) {
  return create(context, std::move(server_url), std::nullopt, std::make_pair(std::move(user), std::move(password)),
                version);
}

std::string EwsClient::endpoint() const {
  if (server_url_.size() >= 5 && ascii_lowercase(server_url_).ends_with(".asmx")) return server_url_;
  return server_url_ + "/EWS/Exchange.asmx";
}

std::string ews_envelope(const EwsClient& client, std::string_view operation_body) {
  std::string impersonation;
  if (client.impersonated_address)
    impersonation = "<t:ExchangeImpersonation><t:ConnectingSID><t:PrimarySmtpAddress>" +
                    xml_escape(*client.impersonated_address) +
                    "</t:PrimarySmtpAddress></t:ConnectingSID></t:ExchangeImpersonation>";
  std::string envelope = R"(<?xml version="1.0" encoding="utf-8"?>)";
  envelope += "<soap:Envelope xmlns:soap=\"" + std::string(kSoapEnvelopeNamespace) + "\" xmlns:t=\"" +
              std::string(kEwsTypesNamespace) + "\" xmlns:m=\"" + std::string(kEwsMessagesNamespace) + "\">";
  envelope += "<soap:Header><t:RequestServerVersion Version=\"" + std::string(exchange_version_name(client.version())) +
              "\"/>" + impersonation + "</soap:Header><soap:Body>";
  envelope += operation_body;
  envelope += "</soap:Body></soap:Envelope>";
  return envelope;
}

asio::awaitable<Result<std::vector<XmlElement>>> ews_call(const EwsClient& client, std::string operation,
                                                         std::string operation_body, std::optional<AbortSignal> abort) {
  const std::string envelope = ews_envelope(client, operation_body);
  const std::string endpoint = client.endpoint();
  // Basic credentials are the password itself: never over plain http.
  if (!client.bearer_token_ && client.basic_credentials_ && !ascii_istarts_with(endpoint, "https://"))
    co_return fail(EngineError::protocol("EWS '" + operation + "' HTTP error: Basic credentials are sent only over https"));
  std::uint32_t retries = 0;
  while (true) {
    if (!co_await wait_for_throttle(*client.throttle_, abort))
      co_return fail(EngineError::invalid_operation("EWS request cancelled"));
    HttpRequest request{.method = HttpMethod::Post, .url = endpoint, .body = envelope, .abort = abort};
    add_header(request, "Content-Type", "text/xml; charset=utf-8");
    add_header(request, "SOAPAction", std::string(kEwsMessagesNamespace) + "/" + operation);
    if (client.bearer_token_)
      add_bearer(request, *client.bearer_token_);
    else if (client.basic_credentials_)
      add_basic_auth(request, client.basic_credentials_->first, client.basic_credentials_->second);
    request.want_body = [retries](int status, const HttpHeaders&) {
      return !(is_retryable_status(status) && retries < kEwsRetryLimit);
    };
    auto answer = co_await client.http_.send(std::move(request));
    if (!answer) co_return fail(EngineError::protocol("EWS '" + operation + "' HTTP error: " + answer.error().detail()));
    if (is_retryable_status(answer->status) && retries < kEwsRetryLimit) {
      ++retries;
      auto delay = retry_after_delay(answer->headers, retries);
      if (!co_await throttle_after_response(*client.throttle_, delay, abort))
        co_return fail(EngineError::invalid_operation("EWS request cancelled"));
      continue;
    }
    if (answer->body_error)
      co_return fail(EngineError::protocol("EWS '" + operation + "' read error: " + answer->body_error->detail()));
    std::string text = answer->text();
    if (answer->ok()) co_return parse_xml_tree(text);
    if (answer->status == 500) {
      // A SOAP fault comes with status 500; an error page does not count.
      auto reply = parse_xml_tree(text);
      if (!reply.empty() && ascii_iequals(reply.front().name, "Envelope")) co_return reply;
    }
    co_return fail(EngineError::protocol("EWS request '" + operation + "' failed with HTTP " +
                                         http_status_text(answer->status)));
  }
}

std::string EwsReplyStatus::describe() const {
  if (fault) return "SOAP fault: " + fault_string;
  std::string out = response_code.empty() ? response_class : response_code;
  if (!message_text.empty()) out += ": " + message_text;
  return out;
}

EwsReplyStatus ews_reply_status(const std::vector<XmlElement>& reply) {
  EwsReplyStatus status;
  auto faults = xml_find_all_in(reply, "Fault");
  if (!faults.empty()) {
    status.fault = true;
    auto strings = faults.front()->find_all("faultstring");
    status.fault_string = strings.empty() ? std::string() : std::string(trim_text(strings.front()->text));
    return status;
  }
  // The first element that carries a ResponseClass attribute.
  std::vector<const XmlElement*> pending;
  for (auto it = reply.rbegin(); it != reply.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const XmlElement* element = pending.back();
    pending.pop_back();
    if (auto response_class = element->attr("ResponseClass")) {
      status.response_class = std::string(*response_class);
      auto code = element->find_all("ResponseCode");
      if (!code.empty()) status.response_code = std::string(trim_text(code.front()->text));
      auto message = element->find_all("MessageText");
      if (!message.empty()) status.message_text = one_line_text(message.front()->text);
      break;
    }
    for (auto it = element->children.rbegin(); it != element->children.rend(); ++it) pending.push_back(&*it);
  }
  return status;
}

// --- folders ----------------------------------------------------------------

std::string ews_folder_id_xml(std::string_view folder, const std::optional<std::string>& mailbox) {
  std::string lower = ascii_lowercase(folder);
  for (auto name : kDistinguishedFolders) {
    if (lower != name) continue;
    if (!mailbox || is_blank_text(*mailbox)) return "<t:DistinguishedFolderId Id=\"" + lower + "\"/>";
    return "<t:DistinguishedFolderId Id=\"" + lower + "\"><t:Mailbox><t:EmailAddress>" +
           xml_escape(trim_text(*mailbox)) + "</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>";
  }
  return "<t:FolderId Id=\"" + xml_escape(folder) + "\"/>";
}

EwsFolderKind classify_well_known_folder(std::string_view folder_class, std::string_view display_name) {
  std::string name = ascii_lowercase(display_name);
  if (name.find("inbox") != std::string::npos) return EwsFolderKind::Inbox;
  if (name.find("sent") != std::string::npos) return EwsFolderKind::SentItems;
  if (name.find("draft") != std::string::npos) return EwsFolderKind::Drafts;
  if (name.find("deleted") != std::string::npos) return EwsFolderKind::DeletedItems;
  if (name.find("trash") != std::string::npos) return EwsFolderKind::DeletedItems;
  if (name.find("outbox") != std::string::npos) return EwsFolderKind::Outbox;
  if (ascii_iequals(folder_class, "IPF.Appointment")) return EwsFolderKind::Calendar;
  if (ascii_iequals(folder_class, "IPF.Contact")) return EwsFolderKind::Contacts;
  if (ascii_iequals(folder_class, "IPF.Task")) return EwsFolderKind::Tasks;
  if (ascii_iequals(folder_class, "IPF.StickyNote")) return EwsFolderKind::Notes;
  return EwsFolderKind::None;
}

EwsFolder parse_ews_folders(const XmlElement& element, std::string_view parent) {
  EwsFolder folder;
  folder.id = std::string(parent);
  if (const XmlElement* id = element.child("FolderId")) {
    if (auto value = id->attr("Id")) folder.id = std::string(*value);
    if (auto key = id->attr("ChangeKey")) folder.change_key = std::string(*key);
  }
  folder.parent_reference = std::string(parent);
  const XmlElement* name = element.child("DisplayName");
  folder.display_name = name ? std::string(trim_text(name->text)) : std::string("Unnamed");
  const XmlElement* folder_class = element.child("FolderClass");
  folder.folder_class = folder_class ? std::string(trim_text(folder_class->text)) : std::string("IPF.Note");
  folder.total_count = count_of(element.child("TotalCount"));
  folder.unread_count = count_of(element.child("UnreadCount"));
  folder.child_folder_count = count_of(element.child("ChildFolderCount"));
  folder.kind = classify_well_known_folder(folder.folder_class, folder.display_name);
  return folder;
}

asio::awaitable<Result<std::vector<EwsFolder>>> ews_find_folders(const EwsClient& client, std::string parent,
                                                                 std::optional<std::string> mailbox,
                                                                 std::optional<AbortSignal> abort) {
  if (is_blank_text(parent)) parent = "msgfolderroot";
  std::string body = "<m:FindFolder Traversal=\"Shallow\"><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape>"
                     "</m:FolderShape><m:ParentFolderIds>" +
                     ews_folder_id_xml(parent, mailbox) + "</m:ParentFolderIds></m:FindFolder>";
  auto reply = co_await ews_call(client, "FindFolder", std::move(body), std::move(abort));
  if (!reply) co_return fail(reply.error());
  auto status = ews_reply_status(*reply);
  if (status.failed()) co_return fail(EngineError::protocol("EWS 'FindFolder' failed: " + status.describe()));
  std::vector<EwsFolder> folders;
  for (std::string_view kind : {"Folder", "ContactsFolder", "CalendarFolder", "TasksFolder"})
    for (const XmlElement* element : xml_find_all_in(*reply, kind)) folders.push_back(parse_ews_folders(*element, parent));
  co_return folders;
}

}  // namespace qx

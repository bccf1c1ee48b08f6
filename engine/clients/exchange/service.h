// Exchange Web Services: the SOAP call that every EWS operation goes
// through (envelope, headers, credentials, throttle and retries, the reply
// read as an XML tree), and the folder pieces (FindFolder, folder records,
// folder references, well-known folder kinds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clients/http/http_client.h"
#include "engine/clients/mod/client_context.h"
#include "engine/clients/mod/throttle.h"
#include "engine/clients/xml/xml_tree.h"

namespace qx {

enum class ExchangeVersion : std::uint8_t {
  Exchange2007 = 0,
  Exchange2007_SP1 = 1,
  Exchange2010 = 2,
  Exchange2010_SP1 = 3,
  Exchange2010_SP2 = 4,
  Exchange2013 = 5,
  Exchange2016 = 6,
};

// The RequestServerVersion text; values above 6 are "Exchange2016".
std::string_view exchange_version_name(ExchangeVersion version);

inline constexpr std::string_view kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kEwsTypesNamespace = "http://schemas.microsoft.com/exchange/services/2006/types";
inline constexpr std::string_view kEwsMessagesNamespace = "http://schemas.microsoft.com/exchange/services/2006/messages";
inline constexpr std::uint32_t kEwsRetryLimit = 4;

class EwsClient {
 public:
  // Trailing "/" removed from the URL; nothing contacted. Fails with Protocol
  // "HTTP client init failed: ...".
  static Result<std::shared_ptr<EwsClient>> create(const ClientContext& context, std::string server_url,
                                                   std::optional<std::string> bearer_token,
                                                   std::optional<std::pair<std::string, std::string>> basic_credentials,
                                                   ExchangeVersion version);
  static Result<std::shared_ptr<EwsClient>> with_basic_auth(const ClientContext& context, std::string server_url,
                                                            std::string user, std::string password,
                                                            ExchangeVersion version);

  const std::string& server_url() const { return server_url_; }
  // The server URL when it ends in ".asmx" (any case), else + "/EWS/Exchange.asmx".
  std::string endpoint() const;
  ExchangeVersion version() const { return version_; }

  // Set only by callers that act for another mailbox.
  std::optional<std::string> impersonated_address;

  // Public for make_shared; use create().
  EwsClient(const ClientContext& context, HttpClient http);

 private:
  friend asio::awaitable<Result<std::vector<XmlElement>>> ews_call(const EwsClient&, std::string, std::string,
                                                                   std::optional<AbortSignal>);
  HttpClient http_;
  std::shared_ptr<HttpThrottle> throttle_;
  std::string server_url_;
  std::optional<std::string> bearer_token_;
  std::optional<std::pair<std::string, std::string>> basic_credentials_;
  ExchangeVersion version_ = ExchangeVersion::Exchange2016;
};

// The SOAP envelope of one request (no white space between the parts).
std::string ews_envelope(const EwsClient& client, std::string_view operation_body);

// One SOAP request: POSTed with Content-Type "text/xml; charset=utf-8",
// SOAPAction "<messages namespace>/<operation>", the bearer token or Basic
// credentials (Basic only over https); 429/503/504 retried up to 4 times.
// The reply is the parsed answer of a 2xx status, or of a 500 that carries a
// SOAP envelope (a fault); any other answer fails with Protocol "EWS request
// '<operation>' failed with HTTP <status>". Other errors: "EWS '<operation>'
// HTTP error: <cause>", "EWS '<operation>' read error: <cause>".
asio::awaitable<Result<std::vector<XmlElement>>> ews_call(const EwsClient& client, std::string operation,
                                                         std::string operation_body,
                                                         std::optional<AbortSignal> abort = std::nullopt);

// What a reply says of itself: a SOAP fault, or the first response message's
// class and code.
struct EwsReplyStatus {
  bool fault = false;
  std::string fault_string;
  std::string response_class;  // "Success", "Warning", "Error"; empty when none
  std::string response_code;   // "NoError", "ErrorAccessDenied", ...
  std::string message_text;
  bool failed() const { return fault || response_class == "Error"; }
  // "SOAP fault: <text>" or "<code>: <message text>".
  std::string describe() const;
};
EwsReplyStatus ews_reply_status(const std::vector<XmlElement>& reply);

// --- folders ----------------------------------------------------------------

enum class EwsFolderKind : std::uint8_t {
  None = 0,
  Inbox = 1,
  Drafts = 2,
  SentItems = 3,
  DeletedItems = 4,
  Outbox = 5,
  Calendar = 7,
  Contacts = 8,
  Tasks = 9,
  Notes = 10,
};

struct EwsFolder {
  std::string id;
  std::string change_key;
  std::string parent_reference;
  std::string display_name;
  std::string folder_class;
  std::uint64_t total_count = 0;
  std::uint64_t unread_count = 0;
  std::uint64_t child_folder_count = 0;
  EwsFolderKind kind = EwsFolderKind::None;
};

// The folders directly under `parent` (blank: msgfolderroot): plain folders,
// then contacts, calendar and task folders. Fails on the call's error, on a
// SOAP fault and on an Error response class.
asio::awaitable<Result<std::vector<EwsFolder>>> ews_find_folders(const EwsClient& client, std::string parent,
                                                                 std::optional<std::string> mailbox = std::nullopt,
                                                                 std::optional<AbortSignal> abort = std::nullopt);
EwsFolder parse_ews_folders(const XmlElement& folder, std::string_view parent);
std::string ews_folder_id_xml(std::string_view folder, const std::optional<std::string>& mailbox = std::nullopt);
EwsFolderKind classify_well_known_folder(std::string_view folder_class, std::string_view display_name);

}  // namespace qx

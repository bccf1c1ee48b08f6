#include "engine/clients/graph/records.h"

#include <unicode/uchar.h>

#include "engine/common/text_util.h"

namespace qx {
namespace {

constexpr int kMaxFolderPages = 1000;

std::string string_or_empty(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<std::string> optional_string(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::uint64_t count_or_zero(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto found = object.find(name);
  if (found == object.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return 0;
}

bool bool_or_false(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return false;
  auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::optional<DateTime> date_or_none(const nlohmann::json& object, const char* name) {
  auto text = optional_string(object, name);
  if (!text) return std::nullopt;
  return datetime_from_rfc3339(*text);
}

}  // namespace

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view authority = url.substr(0, host_end == std::string_view::npos ? url.size() : host_end);
  if (authority.substr(scheme_end + 3).find('@') != std::string_view::npos) return {};  // no user info
  return ascii_lowercase(authority);
}

GraphMailFolder parse_graph_mail_folder(const nlohmann::json& value) {
  GraphMailFolder folder;
  if (!value.is_object()) return folder;
  folder.id = string_or_empty(value, "id");
  folder.displayName = string_or_empty(value, "displayName");
  folder.parentFolderId = optional_string(value, "parentFolderId");
  folder.childFolderCount = count_or_zero(value, "childFolderCount");
  folder.unreadItemCount = count_or_zero(value, "unreadItemCount");
  folder.totalItemCount = count_or_zero(value, "totalItemCount");
  return folder;
}

void parse_graph_email_address(const nlohmann::json* value, std::vector<GraphEmailAddress>& out) {
  if (value == nullptr || !value->is_array()) return;
  for (const auto& element : *value) {
    if (!element.is_object()) continue;
    auto email = element.find("emailAddress");
    if (email == element.end()) continue;
    GraphEmailAddress pair{string_or_empty(*email, "address"), string_or_empty(*email, "name")};
    if (!pair.address.empty()) out.push_back(std::move(pair));
  }
}

GraphMessage parse_graph_message(const nlohmann::json& value) {
  GraphMessage message;
  if (!value.is_object()) return message;
  if (auto from = value.find("from"); from != value.end() && from->is_object()) {
    if (auto email = from->find("emailAddress"); email != from->end()) {
      GraphEmailAddress pair{string_or_empty(*email, "address"), string_or_empty(*email, "name")};
      if (!pair.address.empty()) message.from = std::move(pair);
    }
  }
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
  };
  parse_graph_email_address(member("toRecipients"), message.toRecipients);
  parse_graph_email_address(member("ccRecipients"), message.ccRecipients);
  message.id = string_or_empty(value, "id");
  message.subject = string_or_empty(value, "subject");
  message.bodyPreview = string_or_empty(value, "bodyPreview");
  message.receivedDateTime = date_or_none(value, "receivedDateTime");
  message.sentDateTime = date_or_none(value, "sentDateTime");
  message.hasAttachments = bool_or_false(value, "hasAttachments");
  message.isRead = bool_or_false(value, "isRead");
  message.isDraft = bool_or_false(value, "isDraft");
  message.webLink = optional_string(value, "webLink");
  return message;
}

std::vector<nlohmann::json> graph_recipients_from_addresses(const std::vector<GraphEmailAddress>& addresses) {
  std::vector<nlohmann::json> out;
  for (const auto& pair : addresses) {
    std::string address(trim_text(pair.address));
    if (address.find('@') == std::string::npos) continue;
    out.push_back({{"emailAddress", {{"address", address}, {"name", pair.name}}}});
  }
  return out;
}

std::uint64_t char_count(std::string_view text) {
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8_next(text, pos);
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) ++count;
  }
  return count;
}

asio::awaitable<Result<std::vector<GraphMailFolder>>> graph_list_mail_folders(const GraphClient& client,
                                                                             std::optional<std::string> parent_id,
                                                                             std::optional<AbortSignal> abort) {
  std::string url = client.user_path();
  if (!parent_id || parent_id->empty())
    url += "/mailFolders?$top=100";
  else
    url += "/mailFolders/" + graph_path_segment(*parent_id) + "/childFolders?$top=100";
  const std::string origin = url_origin(client.base_url());
  std::vector<GraphMailFolder> folders;
  for (int page = 0; page < kMaxFolderPages; ++page) {
    auto answer = co_await parse_graph_json(client, HttpMethod::Get, url, std::nullopt, abort);
    if (!answer) co_return fail(answer.error());
    if (answer->is_object()) {
      if (auto value = answer->find("value"); value != answer->end() && value->is_array())
        for (const auto& element : *value) folders.push_back(parse_graph_mail_folder(element));
    }
    auto next = answer->is_object() ? optional_string(*answer, "@odata.nextLink") : std::nullopt;
    // A next page elsewhere would carry the bearer token to another host.
    if (!next || origin.empty() || url_origin(*next) != origin) break;
    url = *next;
  }
  co_return folders;
}

}  // namespace qx

// Graph mail folders and messages read from JSON answers (leniently: a
// missing member or one of another type gives the field's default), the
// folder listing, and recipient objects for outgoing messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/clients/graph/client.h"
#include "engine/common/props.h"

namespace qx {

struct GraphEmailAddress {
  std::string address;
  std::string name;
  friend bool operator==(const GraphEmailAddress&, const GraphEmailAddress&) = default;
};

struct GraphMailFolder {
  std::string id;
  std::string displayName;
  std::optional<std::string> parentFolderId;
  std::uint64_t childFolderCount = 0;
  std::uint64_t unreadItemCount = 0;
  std::uint64_t totalItemCount = 0;
};

struct GraphMessage {
  std::string id;
  std::string subject;
  std::string bodyPreview;
  std::optional<DateTime> receivedDateTime;
  std::optional<DateTime> sentDateTime;
  bool hasAttachments = false;
  bool isRead = false;
  bool isDraft = false;
  std::optional<std::string> webLink;
  std::optional<GraphEmailAddress> from;
  std::vector<GraphEmailAddress> toRecipients;
  std::vector<GraphEmailAddress> ccRecipients;
};

// The folders under the parent (none or empty: the top level), 100 a page;
// "@odata.nextLink" pages are followed while they stay on the client's
// origin, at most 1,000 pages.
asio::awaitable<Result<std::vector<GraphMailFolder>>> graph_list_mail_folders(
    const GraphClient& client, std::optional<std::string> parent_id, std::optional<AbortSignal> abort = std::nullopt);

GraphMailFolder parse_graph_mail_folder(const nlohmann::json& value);
GraphMessage parse_graph_message(const nlohmann::json& value);
void parse_graph_email_address(const nlohmann::json* value, std::vector<GraphEmailAddress>& out);
// {"emailAddress": {"address": trimmed, "name": as given}} for each pair
// whose trimmed address holds "@".
std::vector<nlohmann::json> graph_recipients_from_addresses(const std::vector<GraphEmailAddress>& addresses);

// Characters with the Unicode Alphabetic property.
std::uint64_t char_count(std::string_view text);

// scheme://host[:port] of an absolute URL, lower-cased; empty when it has none.
std::string url_origin(std::string_view url);

}  // namespace qx

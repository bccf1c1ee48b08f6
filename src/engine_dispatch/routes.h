// The engine commands: their names, the job slot each holds while it runs,
// whether it receives the request's progress reporter, and the arguments the
// dispatcher derives from the request for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/engine_dispatch/command_request.h"

namespace qx {

enum class JobSlotKind : std::uint8_t {
  None,     // runs without a slot and without a token; never cancelled
  Export,   // exports, migrations, snapshot saving
  Search,   // message search
  Listing,  // folder listings (with recovery), snapshot loading
};

struct EngineRoute {
  std::string_view name;
  JobSlotKind slot;
  bool reporter;  // the handler reports progress through the request's reporter
};

// All 29 engine commands, in the order of the route table.
const std::array<EngineRoute, 29>& engine_routes();

// Exact, case-sensitive lookup of an already trimmed name.
const EngineRoute* find_engine_route(std::string_view name);

enum class ScanMode : std::uint8_t { Fast, Deep };

// Public IMAP servers of the named services, and their ports. Settings with
// these defaults.
struct ImapServiceHosts {
  std::string gmail = "imap.gmail.com";
  std::string zoho = "imap.zoho.com";
  std::string icloud = "imap.mail.me.com";
  std::string hostinger = "imap.hostinger.com";
  std::string office365 = "outlook.office365.com";
  std::uint16_t gmail_port = 993;
  std::uint16_t zoho_port = 993;
  std::uint16_t icloud_port = 993;
  std::uint16_t hostinger_port = 993;
  std::uint16_t office365_port = 993;
};

struct OAuthFields {
  std::string tenant_id;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
};

// Where and how an IMAP-family command connects.
struct ImapTarget {
  std::string host;
  std::uint16_t port = 993;
  std::string encryption;
  std::optional<OAuthFields> oauth;         // only export-imap, export-gmail, validate-imap
  std::optional<std::string> service_name;  // "Gmail" for export-gmail
  std::string label;                        // export-*: the run's label
  std::string success_text;                 // validate-*
  std::string error_prefix;                 // validate-*
};

// What the dispatcher hands a handler beyond the request itself. Texts are
// untrimmed unless stated.
struct DerivedArguments {
  // list-messages: EntryId when it is not blank, else FolderName.
  std::string folder_key;
  // list-folders, list-folders-streaming: absent when ScanMode is blank.
  std::optional<ScanMode> scan_mode;
  // export-thunderbird: AuthPassword when it is not blank, else SavePath.
  std::string profile_folder;
  // export-exchange, validate-exchange: ExchangeServerUrl when present and
  // not blank, else ImapHost when not blank, else absent; the domain likewise
  // from ExchangeDomain, else TenantId.
  std::optional<std::string> exchange_server;
  std::optional<std::string> exchange_domain;
  // export-imap/gmail/zoho/icloud/hostinger, validate-imap/zoho/icloud/hostinger.
  std::optional<ImapTarget> imap;
};

// `command` is the trimmed name of a known route.
DerivedArguments derive_arguments(std::string_view command, const CommandRequest& request,
                                  const ImapServiceHosts& hosts = {});

}  // namespace qx

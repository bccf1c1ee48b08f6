// Where the resume logs of migrations live, and the check-migration-checkpoint
// command that tells the front end whether a resumable log exists.
//
// Service roads (IMAP, Exchange, Office 365) keep their logs in the per-user
// folder "checkpoints" of the settings folder (mode 0700, never reached
// through a symbolic link), named ".incremental_<label>_<user>_<target>.log":
// <user> is the sanitised account and <target> 8 hex digits that tell the
// server, port, account and destination root apart, so that a run against
// another server, account or destination never skips an item. The
// Thunderbird road keeps ".incremental_thunderbird_<destination>.log" in the
// profile's local-folders folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/common/error.h"
#include "src/engine_dispatch/routes.h"

namespace qx {

// The run label in ASCII lower case with every space replaced by "_":
// "Gmail IMAP" gives "gmail_imap".
std::string checkpoint_label(std::string_view run_label);

// What a service log is keyed by besides its label and user.
struct ServiceTarget {
  std::string label;    // checkpoint label, e.g. "gmail_imap", "exchange", "o365"
  std::string host;     // server host or URL
  std::uint16_t port = 0;
  std::string account;  // AuthEmail as sent
  std::string root;     // destination root name as sent
};

// 8 lower-case hex digits of sha1_key64(label|host lower-cased|port|account|root).
std::string service_target_tag(const ServiceTarget& target);

// The settings folder's "checkpoints" folder, created with mode 0700 when
// missing. Fails when it cannot be made, is not a folder of this user, or is
// reached through a symbolic link.
Result<std::filesystem::path> service_checkpoint_folder();

// The log file of a service target inside `folder`.
std::filesystem::path service_checkpoint_path(const std::filesystem::path& folder, const ServiceTarget& target);

// The profile's "Mail/Local Folders" when it exists, else the profile folder.
std::filesystem::path thunderbird_base_folder(const std::filesystem::path& profile);

// sanitize_folder_name of the trimmed name, "PST_Import" when blank.
std::string thunderbird_destination_name(std::string_view folder_name);

std::filesystem::path thunderbird_checkpoint_path(const std::filesystem::path& base, std::string_view destination);

struct CheckpointQuery {
  std::string target_id;      // ClientId
  std::string user;           // AuthEmail
  std::string profile_folder; // AuthPassword (Thunderbird)
  std::string folder_name;    // FolderName
  std::string host;           // ImapHost (IMAP server), or the Exchange server URL
  std::uint16_t port = 0;     // ImapPort
};

// {"exists": bool, "path": text}. For a service target the exact log is
// answered when the request names its server (or the provider's host is a
// setting) and its destination; otherwise the newest log of that label and
// user, or the exact name when there is none.
nlohmann::json check_migration_checkpoint(const CheckpointQuery& query, const ImapServiceHosts& hosts);

}  // namespace qx

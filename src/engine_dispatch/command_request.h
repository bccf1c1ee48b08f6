// The engine request of `execute_command`: one flat record for every engine
// command. Each command reads the fields it needs (see routes.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qx {

struct CommandRequest {
  std::optional<std::string> Id;
  std::string Command;
  std::string PstPath;
  bool IsCorrupt = false;
  std::string ScanMode;
  std::string FolderName;
  std::string EntryId;
  bool IsRead = false;
  std::uint64_t AttachmentIndex = 0;
  std::uint64_t Skip = 0;
  std::uint64_t Take = 0;
  std::string SavePath;
  std::string Query;
  std::string AuthEmail;
  std::string AuthPassword;
  std::string ImapHost;
  std::uint16_t ImapPort = 0;
  std::string Encryption;
  std::string TenantId;
  std::string ClientId;
  std::string ClientSecret;
  std::string RefreshToken;
  std::optional<std::string> ExchangeServerUrl;
  std::optional<std::string> ExchangeDomain;
};

// Decodes a request object. Every field is accepted under its PascalCase,
// camelCase and snake_case key (matched exactly); keys that name no field are
// ignored; missing or null values give the defaults; a field given twice in
// any spelling, a value of the wrong JSON type, and a number that is not a
// whole number in the field's range fail with the decoder's message (which
// names the field by its snake_case key). Texts are kept exactly as sent.
std::expected<CommandRequest, std::string> decode_command_request(const nlohmann::json& value);

// The same from JSON text. Also catches a key repeated with the same
// spelling, which a parsed JSON value can no longer show.
std::expected<CommandRequest, std::string> decode_command_request_text(std::string_view text);

// The serialised form (PascalCase keys, absent optionals left out): what a
// test or a script sends.
nlohmann::json to_json(const CommandRequest& request);

// How the decoders name an unexpected value in their messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence" or "map".
std::string describe_json_value(const nlohmann::json& v);

}  // namespace qx

/*
 * Decodes a JSON object into a CommandRequest and encodes one back. Both decoders collect the
 * object's keys and pass them to decode_members(), which looks each one up in kFields and lets
 * assign() check the value's type and store it. The table position links the two, so the order of
 * kFields and the index numbers in assign() must change together. The first problem found ends
 * decoding with an error text.
 */
#include "src/engine_dispatch/command_request.h"

#include <array>
#include <limits>
#include <vector>

namespace qx {

using json = nlohmann::json;

// Names a value for the error texts, for example integer `70000` or string "abc"; arrays and
// objects are named by kind alone, without their contents.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() throws on invalid UTF-8 by default; the replace handler substitutes the bad bytes, so
    // building an error text does not fail on them.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

enum class FieldType { Text, OptionalText, Bool, U64, U16 };

// Three accepted spellings of one key, plus the type that picks the branch in assign(). Error
// texts use the snake form whichever spelling came in.
struct FieldSpec {
  std::string_view pascal;
  std::string_view camel;
  std::string_view snake;
  FieldType type;
};

// Positions are used as numbers in assign(): Id is 0, ImapPort 16, ExchangeDomain 23. A new entry
// belongs at the end, since one inserted earlier would shift the indexes after it; the array size,
// assign() and to_json() need the addition too.
constexpr std::array<FieldSpec, 24> kFields{{
    {"Id", "id", "id", FieldType::OptionalText},
    {"Command", "command", "command", FieldType::Text},
    {"PstPath", "pstPath", "pst_path", FieldType::Text},
    {"IsCorrupt", "isCorrupt", "is_corrupt", FieldType::Bool},
    {"ScanMode", "scanMode", "scan_mode", FieldType::Text},
    {"FolderName", "folderName", "folder_name", FieldType::Text},
    {"EntryId", "entryId", "entry_id", FieldType::Text},
    {"IsRead", "isRead", "is_read", FieldType::Bool},
    {"AttachmentIndex", "attachmentIndex", "attachment_index", FieldType::U64},
    {"Skip", "skip", "skip", FieldType::U64},
    {"Take", "take", "take", FieldType::U64},
    {"SavePath", "savePath", "save_path", FieldType::Text},
    {"Query", "query", "query", FieldType::Text},
    {"AuthEmail", "authEmail", "auth_email", FieldType::Text},
    {"AuthPassword", "authPassword", "auth_password", FieldType::Text},
    {"ImapHost", "imapHost", "imap_host", FieldType::Text},
    {"ImapPort", "imapPort", "imap_port", FieldType::U16},
    {"Encryption", "encryption", "encryption", FieldType::Text},
    {"TenantId", "tenantId", "tenant_id", FieldType::Text},
    {"ClientId", "clientId", "client_id", FieldType::Text},
    {"ClientSecret", "clientSecret", "client_secret", FieldType::Text},
    {"RefreshToken", "refreshToken", "refresh_token", FieldType::Text},
    {"ExchangeServerUrl", "exchangeServerUrl", "exchange_server_url", FieldType::OptionalText},
    {"ExchangeDomain", "exchangeDomain", "exchange_domain", FieldType::OptionalText},
}};

// Matching is exact and case-sensitive, so "PSTPath" gives -1, and decode_members() skips such a
// key whatever its value.
int find_field(std::string_view key) {
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const auto& f = kFields[i];
    if (key == f.pascal || key == f.camel || key == f.snake) return static_cast<int>(i);
  }
  return -1;
}

std::string invalid_type(const json& v, std::string_view expected, std::string_view field) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected) + " at field `" +
         std::string(field) + "`";
}

// For a value of the right kind but out of range, whereas invalid_type() reports the wrong kind:
// port 70000 gives "invalid value: integer `70000`, expected u16 at field `imap_port`".
std::string invalid_value(const json& v, std::string_view expected, std::string_view field) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected) + " at field `" +
         std::string(field) + "`";
}

std::expected<std::uint64_t, std::string> read_unsigned(const json& v, std::uint64_t max, std::string_view expected,
                                                        std::string_view field) {
  // Tested first because is_number_integer() is also true for unsigned values, and reading those
  // above the int64 maximum as signed would turn them negative.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, expected, field));
    return n;
  }
  // Parsed text gets here only with negative numbers, but a json built in code from an int can
  // hold 5 here. The sign needs its own test: cast to unsigned, -1 equals the u64 maximum and
  // would pass the range check.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, expected, field));
    return static_cast<std::uint64_t>(n);
  }
  // Fractions and exponents are refused even when the value is whole (2.0).
  return std::unexpected(invalid_type(v, expected, field));
}

std::expected<void, std::string> assign(CommandRequest& r, std::size_t index, const json& v) {
  const FieldSpec& f = kFields[index];
  std::string_view field = f.snake;
  switch (f.type) {
    case FieldType::Text:
    case FieldType::OptionalText: {
      // Null is accepted and leaves this unset: an OptionalText field then has no value, a Text
      // field becomes the empty string. "Id": "" differs from "Id": null, as it stores a present
      // but empty text.
      std::optional<std::string> text;
      if (v.is_string()) {
        text = v.get<std::string>();
      } else if (!v.is_null()) {
        return std::unexpected(invalid_type(v, "a string", field));
      }
      std::string plain = text.value_or("");
      switch (index) {
        case 0: r.Id = text; break;
        case 1: r.Command = plain; break;
        case 2: r.PstPath = plain; break;
        case 4: r.ScanMode = plain; break;
        case 5: r.FolderName = plain; break;
        case 6: r.EntryId = plain; break;
        case 11: r.SavePath = plain; break;
        case 12: r.Query = plain; break;
        case 13: r.AuthEmail = plain; break;
        case 14: r.AuthPassword = plain; break;
        case 15: r.ImapHost = plain; break;
        case 17: r.Encryption = plain; break;
        case 18: r.TenantId = plain; break;
        case 19: r.ClientId = plain; break;
        case 20: r.ClientSecret = plain; break;
        case 21: r.RefreshToken = plain; break;
        case 22: r.ExchangeServerUrl = text; break;
        case 23: r.ExchangeDomain = text; break;
        default: break;
      }
      return {};
    }
    case FieldType::Bool: {
      // Null reads as false; the numbers 0 and 1 and the string "true" are refused.
      bool flag = false;
      if (v.is_boolean()) {
        flag = v.get<bool>();
      } else if (!v.is_null()) {
        return std::unexpected(invalid_type(v, "a boolean", field));
      }
      (index == 3 ? r.IsCorrupt : r.IsRead) = flag;
      return {};
    }
    case FieldType::U64: {
      std::uint64_t n = 0;
      if (!v.is_null()) {
        auto got = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", field);
        if (!got) return std::unexpected(got.error());
        n = *got;
      }
      (index == 8 ? r.AttachmentIndex : index == 9 ? r.Skip : r.Take) = n;
      return {};
    }
    case FieldType::U16: {
      // Null reads as port 0, and the cap of 65535 below makes the later narrowing cast lossless.
      std::uint64_t n = 0;
      if (!v.is_null()) {
        auto got = read_unsigned(v, 65535, "u16", field);
        if (!got) return std::unexpected(got.error());
        n = *got;
      }
      r.ImapPort = static_cast<std::uint16_t>(n);
      return {};
    }
  }
  return {};
}

std::string not_an_object(const json& v) {
  return "invalid type: " + describe_json_value(v) + ", expected struct CommandRequest";
}

// Walks `keys` (in document order, repeats kept) against the parsed object.
std::expected<CommandRequest, std::string> decode_members(const json& object, const std::vector<std::string>& keys) {
  CommandRequest request;
  // Marks table entries, not spellings, so "PstPath" followed by "pst_path" fails with duplicate
  // field `pst_path`.
  std::array<bool, kFields.size()> seen{};
  for (const std::string& key : keys) {
    int index = find_field(key);
    if (index < 0) continue;
    if (seen[index]) return std::unexpected("duplicate field `" + std::string(kFields[index].snake) + "`");
    seen[index] = true;
    auto ok = assign(request, static_cast<std::size_t>(index), object.at(key));
    if (!ok) return std::unexpected(ok.error());
  }
  return request;
}

}  // namespace

std::expected<CommandRequest, std::string> decode_command_request(const json& value) {
  if (!value.is_object()) return std::unexpected(not_an_object(value));
  std::vector<std::string> keys;
  keys.reserve(value.size());
  // The default json object is sorted by key and holds each key once. Only mixed spellings can
  // therefore be duplicates here, and the first error reported follows key order, not document
  // order.
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  return decode_members(value, keys);
}

std::expected<CommandRequest, std::string> decode_command_request_text(std::string_view text) {
  std::vector<std::string> top_keys;
  json value;
  try {
    value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
      // Depth 1 means the members of the outermost object; keys of nested objects are left out.
      // They are recorded during parsing because the finished object keeps one value per key:
      // {"Id":"1","Id":"2"} gives two entries here and so a duplicate error.
      if (event == json::parse_event_t::key && depth == 1) top_keys.push_back(parsed.get<std::string>());
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid JSON: ") + e.what());
  }
  if (!value.is_object()) return std::unexpected(not_an_object(value));
  return decode_members(value, top_keys);
}

// Writes the pascal spellings, which the decoders accept again. Optionals without a value are left
// out, while the other fields are written even when empty, zero or false.
json to_json(const CommandRequest& r) {
  json j = json::object();
  if (r.Id) j["Id"] = *r.Id;
  j["Command"] = r.Command;
  j["PstPath"] = r.PstPath;
  j["IsCorrupt"] = r.IsCorrupt;
  j["ScanMode"] = r.ScanMode;
  j["FolderName"] = r.FolderName;
  j["EntryId"] = r.EntryId;
  j["IsRead"] = r.IsRead;
  j["AttachmentIndex"] = r.AttachmentIndex;
  j["Skip"] = r.Skip;
  j["Take"] = r.Take;
  j["SavePath"] = r.SavePath;
  j["Query"] = r.Query;
  j["AuthEmail"] = r.AuthEmail;
  j["AuthPassword"] = r.AuthPassword;
  j["ImapHost"] = r.ImapHost;
  j["ImapPort"] = r.ImapPort;
  j["Encryption"] = r.Encryption;
  j["TenantId"] = r.TenantId;
  j["ClientId"] = r.ClientId;
  j["ClientSecret"] = r.ClientSecret;
  j["RefreshToken"] = r.RefreshToken;
  if (r.ExchangeServerUrl) j["ExchangeServerUrl"] = *r.ExchangeServerUrl;
  if (r.ExchangeDomain) j["ExchangeDomain"] = *r.ExchangeDomain;
  return j;
}

}  // namespace qx

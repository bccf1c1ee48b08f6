/*
 * Layers the service settings: struct defaults first, then the JSON file, then the environment.
 * One table, `kFields`, drives both overriding layers, pairing a JSON key and a variable with one
 * setter. Setters take text from either source, which is why the file must write even its
 * time-outs as strings.
 */
#include "engine/clients/http/service_settings.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qx {
namespace {

// A positive whole number of milliseconds; anything else leaves `out`.
void set_milliseconds(std::chrono::milliseconds& out, const std::string& text) {
  std::uint64_t value = 0;
  // Twelve digits give at most 999999999999, so neither the sum below nor the milliseconds can
  // overflow.
  if (text.empty() || text.size() > 12) return;
  for (char c : text) {
    if (c < '0' || c > '9') return;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0) out = std::chrono::milliseconds(value);
}

// `set` is a plain function pointer, so the lambdas in the table must not capture anything.
struct Field {
  std::string_view key;          // in the JSON file
  std::string_view environment;  // the overriding variable
  void (*set)(ServiceSettings&, std::string value);
};

constexpr Field kFields[] = {
    {"GraphBaseUrl", "QX_GRAPH_BASE_URL", [](ServiceSettings& s, std::string v) { s.graph_base_url = std::move(v); }},
    {"GraphResource", "QX_GRAPH_RESOURCE", [](ServiceSettings& s, std::string v) { s.graph_resource = std::move(v); }},
    {"IdentityBaseUrl", "QX_IDENTITY_BASE_URL",
     [](ServiceSettings& s, std::string v) { s.identity_base_url = std::move(v); }},
    {"GoogleTokenUrl", "QX_GOOGLE_TOKEN_URL",
     [](ServiceSettings& s, std::string v) { s.google_token_url = std::move(v); }},
    {"OAuthClientId", "QX_OAUTH_CLIENT_ID",
     [](ServiceSettings& s, std::string v) { s.oauth_client_id = std::move(v); }},
    {"ExtraCaFile", "QX_EXTRA_CA_FILE", [](ServiceSettings& s, std::string v) { s.extra_ca_file = std::move(v); }},
    {"ImapTimeoutMs", "QX_IMAP_TIMEOUT_MS", [](ServiceSettings& s, std::string v) { set_milliseconds(s.imap_timeout, v); }},
    {"ImapResponseTimeoutMs", "QX_IMAP_RESPONSE_TIMEOUT_MS",
     [](ServiceSettings& s, std::string v) { set_milliseconds(s.imap_response_timeout, v); }},
};

}  // namespace

Result<void> apply_service_settings_json(ServiceSettings& settings, std::string_view json_text) {
  // The `false` turns exceptions off: malformed text comes back as a discarded value.
  nlohmann::json document = nlohmann::json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    return fail(EngineError::invalid_data("service settings are not a JSON object"));
  for (const auto& field : kFields) {
    auto found = document.find(std::string(field.key));
    if (found == document.end() || found->is_null()) continue;
    // Rows handled before a failing one have already changed `settings`; `load_service_settings`
    // drops the half-filled object.
    if (!found->is_string())
      return fail(EngineError::invalid_data("service setting \"" + std::string(field.key) + "\" is not a text"));
    field.set(settings, found->get<std::string>());
  }
  return {};
}

void apply_service_settings_environment(ServiceSettings& settings) {
  for (const auto& field : kFields) {
    const char* value = std::getenv(std::string(field.environment).c_str());
    // An empty variable counts as unset, so it cannot blank a value from the file.
    if (value != nullptr && *value != '\0') field.set(settings, value);
  }
}

Result<ServiceSettings> load_service_settings(const std::filesystem::path& settings_folder) {
  ServiceSettings settings;
  auto path = settings_folder / kServiceSettingsFileName;
  std::error_code error;
  // An empty folder would make `path` relative to the working directory, hence the check.
  if (!settings_folder.empty() && std::filesystem::is_regular_file(path, error)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that could not be opened also ends here: its stream has failed without reaching the
    // end.
    if (!in && !in.eof()) return fail(EngineError::io(IoErrorKind::Other, "cannot read " + path.string()));
    auto applied = apply_service_settings_json(settings, text.str());
    if (!applied) return fail(EngineError::invalid_data(path.string() + ": " + applied.error().detail()));
  }
  apply_service_settings_environment(settings);
  return settings;
}

HttpClientOptions http_options_for(const ServiceSettings& settings, HttpClientOptions base) {
  // Replaces the path in `base` even when the settings hold none; the other options stay.
  base.extra_ca_file = settings.extra_ca_file;
  return base;
}

}  // namespace qx

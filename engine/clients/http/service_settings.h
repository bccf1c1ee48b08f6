// Where the service clients send their requests, and what they trust.
//
// The defaults are the public endpoints. A small JSON file in the per-user
// settings folder may replace any of them, and environment variables replace
// the file (tests point the clients at fakes on loopback this way):
//
//   <settings folder>/service_settings.json
//   {"GraphBaseUrl": "https://127.0.0.1:4443/v1.0", "ExtraCaFile": "/tmp/ca.pem"}
//
//   QX_GRAPH_BASE_URL=... QX_EXTRA_CA_FILE=... ./run.sh
//
// Each field is listed once in service_settings.cpp (its JSON key and its
// environment variable); add a field there and here together.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/clients/http/http_client.h"
#include "engine/common/error.h"

namespace qx {

// The IMAP time-outs unless settings say otherwise: of each network step, and
// of the whole answer to one command.
inline constexpr std::chrono::milliseconds kDefaultImapTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultImapResponseTimeout{60'000};

struct ServiceSettings {
  // Microsoft Graph v1.0 service root, without a trailing "/".
  std::string graph_base_url = "https://graph.microsoft.com/v1.0";
  // The Graph resource identifier: scheme and host; its ".default" scope is
  // the client-credentials scope.
  std::string graph_resource = "https://graph.microsoft.com";
  // Microsoft identity platform base address; a tenant's token endpoint is
  // <base>/<tenant>/oauth2/v2.0/token.
  std::string identity_base_url = "https://login.microsoftonline.com";
  // Google's OAuth 2.0 token endpoint (IMAP XOAUTH2 for Gmail).
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  // The application (client) id of the browser sign-in; a web sign-in's
  // token is refreshed under it.
  std::string oauth_client_id = "5d1f2a9c-8e47-4b3a-9f60-2c7b81e4d0a3";
  // PEM file of extra trust anchors for every HTTPS request (empty: none).
  std::filesystem::path extra_ca_file;
  // IMAP: the time-out of each network step, and of the whole answer to one
  // command (whole milliseconds; a text that is not a positive number keeps
  // the default).
  std::chrono::milliseconds imap_timeout = kDefaultImapTimeout;
  std::chrono::milliseconds imap_response_timeout = kDefaultImapResponseTimeout;
};

inline constexpr std::string_view kServiceSettingsFileName = "service_settings.json";

// The settings: defaults, then `<settings_folder>/service_settings.json` when
// it exists, then the environment. A file that is not a JSON object, or a
// field of the wrong type, fails with InvalidData naming the file and key.
Result<ServiceSettings> load_service_settings(const std::filesystem::path& settings_folder);

// The parts of load_service_settings, for tests and callers with their own
// source: reads the keys of `json_text` over `settings`; then the
// environment over them.
Result<void> apply_service_settings_json(ServiceSettings& settings, std::string_view json_text);
void apply_service_settings_environment(ServiceSettings& settings);

// The client options that follow from the settings (the extra CA file).
HttpClientOptions http_options_for(const ServiceSettings& settings, HttpClientOptions base = {});

}  // namespace qx

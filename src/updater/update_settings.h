// Where the updater asks for new versions and whom it trusts.
//
// Built-in defaults, then <settings folder>/update_settings.json, then the
// environment (one run):
//
//   {"UpdateServiceOrigin": "https://updates.example.org",
//    "UpdateProductId": "17",
//    "UpdateDefaultDownloadUrl": "https://updates.example.org/QX-Vantrel-PST-OST-Recovery-Setup.tar.gz",
//    "UpdatePublicKey": "<64 hexadecimal digits>",
//    "UpdateCaFile": "/etc/ssl/private-ca.pem"}
//
//   QX_UPDATE_ORIGIN, QX_UPDATE_PRODUCT_ID, QX_UPDATE_DEFAULT_URL,
//   QX_UPDATE_PUBLIC_KEY, QX_UPDATE_CA_FILE
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "src/updater/update_version.h"

namespace qx::updater {

// The release key of the published builds. Empty in builds without one: an
// empty key verifies no manifest, so nothing is ever installed.
inline constexpr std::string_view kReleasePublicKey = "";

struct UpdateSettings {
  // Scheme and host of the update service; empty: no service is configured
  // and nothing is asked.
  std::string service_origin;
  std::string product_id = "17";
  std::string default_download_url = "https://updates.korvane.example/QX-Vantrel-PST-OST-Recovery-Setup.tar.gz";
  std::string public_key = std::string(kReleasePublicKey);  // Ed25519, hexadecimal
  // PEM file of extra trust anchors for the update service (empty: the
  // system's CA store alone).
  std::filesystem::path ca_file;
};

inline constexpr std::string_view kUpdateSettingsFileName = "update_settings.json";

// Defaults, the file in `settings_folder` when it exists, then the
// environment. A file that is not a JSON object or has a field that is not a
// text fails with a text naming the file and the key.
Outcome<UpdateSettings> load_update_settings(const std::filesystem::path& settings_folder);
// The same from the per-user settings folder.
Outcome<UpdateSettings> load_update_settings();

Outcome<void> apply_update_settings_json(UpdateSettings& settings, std::string_view json_text);
void apply_update_settings_environment(UpdateSettings& settings);

}  // namespace qx::updater

#include "src/updater/update_settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/user_paths/user_paths.h"

namespace qx::updater {

namespace {

struct Field {
  const char* key;
  const char* variable;
  void (*assign)(UpdateSettings&, std::string);
};

constexpr Field kFields[] = {
    {"UpdateServiceOrigin", "QX_UPDATE_ORIGIN", [](UpdateSettings& s, std::string v) { s.service_origin = std::move(v); }},
    {"UpdateProductId", "QX_UPDATE_PRODUCT_ID", [](UpdateSettings& s, std::string v) { s.product_id = std::move(v); }},
    {"UpdateDefaultDownloadUrl", "QX_UPDATE_DEFAULT_URL",
     [](UpdateSettings& s, std::string v) { s.default_download_url = std::move(v); }},
    {"UpdatePublicKey", "QX_UPDATE_PUBLIC_KEY", [](UpdateSettings& s, std::string v) { s.public_key = std::move(v); }},
    {"UpdateCaFile", "QX_UPDATE_CA_FILE", [](UpdateSettings& s, std::string v) { s.ca_file = std::move(v); }},
};

}  // namespace

Outcome<void> apply_update_settings_json(UpdateSettings& settings, std::string_view json_text) {
  nlohmann::json root = nlohmann::json::parse(json_text, nullptr, false);
  if (!root.is_object()) return std::unexpected(std::string(kUpdateSettingsFileName) + " is not a JSON object");
  for (const Field& field : kFields) {
    auto it = root.find(field.key);
    if (it == root.end()) continue;
    if (!it->is_string())
      return std::unexpected(std::string(kUpdateSettingsFileName) + ": " + field.key + " must be a text");
    field.assign(settings, it->get<std::string>());
  }
  return {};
}

void apply_update_settings_environment(UpdateSettings& settings) {
  for (const Field& field : kFields)
    if (const char* value = std::getenv(field.variable)) field.assign(settings, value);
}

Outcome<UpdateSettings> load_update_settings(const std::filesystem::path& settings_folder) {
  UpdateSettings settings;
  std::error_code ec;
  auto path = settings_folder / kUpdateSettingsFileName;
  if (!settings_folder.empty() && std::filesystem::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return std::unexpected("cannot read " + path.string());
    if (auto applied = apply_update_settings_json(settings, text.str()); !applied) return std::unexpected(applied.error());
  }
  apply_update_settings_environment(settings);
  return settings;
}

Outcome<UpdateSettings> load_update_settings() {
  auto folder = settings_dir();
  return load_update_settings(folder ? *folder : std::filesystem::path());
}

}  // namespace qx::updater

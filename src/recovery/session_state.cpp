#include "src/recovery/session_state.h"

#include <nlohmann/json.hpp>

#include "engine/common/text_util.h"
#include "platform/user_paths/user_paths.h"

namespace qx {
namespace {

std::optional<std::filesystem::path> read_workspace_setting() {
  auto path = workspace_setting_path();
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = trim_text(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

ReadOverrides read_overrides_file() {
  ReadOverrides overrides;
  auto path = read_overrides_path();
  if (!path) return overrides;
  auto text = read_file(*path);
  if (!text || !is_valid_utf8(*text)) return overrides;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return {};
  for (const auto& [archive, entries] : parsed.items()) {
    if (!entries.is_object()) return {};
    auto& inner = overrides[archive];
    for (const auto& [entry_id, flag] : entries.items()) {
      if (!flag.is_boolean()) return {};
      inner[entry_id] = flag.get<bool>();
    }
  }
  return overrides;
}

}  // namespace

std::shared_ptr<ArchiveSessionState> restore_workspace_settings() {
  auto state = std::make_shared<ArchiveSessionState>();
  state->custom_workspace = read_workspace_setting();
  state->read_overrides = read_overrides_file();
  return state;
}

void save_read_overrides(const ReadOverrides& overrides) {
  auto path = read_overrides_path();
  if (!path) return;
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [archive, entries] : overrides) {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [entry_id, flag] : entries) inner[entry_id] = flag;
    document[archive] = std::move(inner);
  }
  // Texts that are not valid UTF-8 are written with replacement characters
  // instead of failing the whole save.
  std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)write_file_atomic(*path, text);
}

}  // namespace qx

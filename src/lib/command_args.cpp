#include "src/lib/command_args.h"

#include "src/engine_dispatch/command_request.h"

namespace qx {

using json = nlohmann::json;

namespace {

const json* find(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string missing_key_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::expected<std::string, std::string> required_string(const json& args, std::string_view command,
                                                        std::string_view key) {
  const json* v = find(args, key);
  if (!v || v->is_null()) return std::unexpected(missing_key_message(command, key));
  if (!v->is_string())
    return std::unexpected(invalid_args_message(command, key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& args, std::string_view command,
                                                                       std::string_view key) {
  const json* v = find(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(invalid_args_message(command, key, "invalid type: " + describe_json_value(*v) + ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::vector<std::string>, std::string> required_string_list(const json& args, std::string_view command,
                                                                          std::string_view key) {
  const json* v = find(args, key);
  if (!v || v->is_null()) return std::unexpected(missing_key_message(command, key));
  if (!v->is_array())
    return std::unexpected(invalid_args_message(command, key, "invalid type: " + describe_json_value(*v) + ", expected a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string())
      return std::unexpected(
          invalid_args_message(command, key, "invalid type: " + describe_json_value(item) + ", expected a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::uint16_t, std::string> required_u16(const json& args, std::string_view command,
                                                       std::string_view key) {
  const json* v = find(args, key);
  if (!v || v->is_null()) return std::unexpected(missing_key_message(command, key));
  bool whole = v->is_number_unsigned() || v->is_number_integer();
  if (!whole)
    return std::unexpected(invalid_args_message(command, key, "invalid type: " + describe_json_value(*v) + ", expected u16"));
  if (v->is_number_integer() && v->get<std::int64_t>() < 0)
    return std::unexpected(invalid_args_message(command, key, "invalid value: " + describe_json_value(*v) + ", expected u16"));
  if (v->get<std::uint64_t>() > 65535)
    return std::unexpected(invalid_args_message(command, key, "invalid value: " + describe_json_value(*v) + ", expected u16"));
  return static_cast<std::uint16_t>(v->get<std::uint64_t>());
}

}  // namespace qx

// The shell's argument check for the page arguments of a command: a missing
// key or a value of the wrong JSON type refuses the call before the command
// runs, with the shell's messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qx {

// "command <cmd> missing required key <key>"
std::string missing_key_message(std::string_view command, std::string_view key);
// "invalid args `<key>` for command `<cmd>`: <detail>"
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view detail);

std::expected<std::string, std::string> required_string(const nlohmann::json& args, std::string_view command,
                                                        std::string_view key);
// null or missing: absent.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& args,
                                                                       std::string_view command, std::string_view key);
std::expected<std::vector<std::string>, std::string> required_string_list(const nlohmann::json& args,
                                                                          std::string_view command,
                                                                          std::string_view key);
std::expected<std::uint16_t, std::string> required_u16(const nlohmann::json& args, std::string_view command,
                                                       std::string_view key);

}  // namespace qx

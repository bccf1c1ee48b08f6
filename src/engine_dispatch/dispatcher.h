// The engine command dispatcher behind `execute_command`, and
// `cancel_command`.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/command_request.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"

namespace qx {

// Builds the request's reporter, names the command by the trimmed Command
// text, takes its job slot (cancelling the job on it), runs the registered
// handler with the derived arguments, frees the slot if it still holds this
// job, and answers the handler's value with the request's Id set as "id".
// Never fails: every failure is a JSON object with the key "error".
asio::awaitable<nlohmann::json> dispatch_engine_command(AppHandle app, EngineState& engine, CommandRequest request);

// The shell command: `args` is the object of page arguments, whose key
// "request" holds the engine request. Fails the call (error text) only when
// the request is missing or cannot be decoded.
asio::awaitable<std::expected<nlohmann::json, std::string>> execute_command(AppHandle app, EngineState& engine,
                                                                            const nlohmann::json& args);

// Empties all three slots and cancels the recoveries that commands without
// a slot started; always answers
// {"message": "Engine operation cancelled.", "success": true}.
nlohmann::json cancel_command(EngineState& engine);

// The reply of a command whose handler is not in this build.
nlohmann::json command_not_available(std::string_view command);

}  // namespace qx

// The save-scan-info and load-scan-info commands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"

namespace qx {

// The texts are taken by value and live in the coroutine; engine and reporter are references and
// must outlive it.
asio::awaitable<nlohmann::json> save_scan_info_command(std::string save_path, std::string query, std::string pst_path,
                                                       std::optional<CancellationToken> token, EngineState& engine,
                                                       const ProgressReporter& reporter);

// Answers with success and loadedFiles, or with error. A cancelled load leaves none of its
// archives registered.
asio::awaitable<nlohmann::json> load_scan_info_command(std::string pst_path, std::optional<CancellationToken> token,
                                                       EngineState& engine, const ProgressReporter& reporter);

// Each handler takes its arguments from the request in its context.
void register_scan_snapshot_commands(EngineCommandRegistry& registry);

}  // namespace qx

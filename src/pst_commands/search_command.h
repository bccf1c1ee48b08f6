// The search-messages command: one folder or all folders of an archive,
// through its search index when complete, results streamed as
// search_results_batch lines and answered as an array of summaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"

namespace qx {

inline constexpr std::uint64_t kDefaultSearchLimit = 1000;
inline constexpr std::size_t kSearchBatchSize = 100;

asio::awaitable<nlohmann::json> search_messages_command(std::string pst_path, std::string folder_name,
                                                        std::string query, std::uint64_t take, bool is_corrupt,
                                                        std::optional<CancellationToken> token, EngineState& engine,
                                                        const ProgressReporter& reporter);

// Installs search-messages, and hands background index builds to the
// engine's blocking-task pool.
void register_search_command(EngineState& engine);

}  // namespace qx

// export-thunderbird: the messages of one or more archives into the local
// folders of a Thunderbird profile, as one MBOX file named after the
// destination, or (preserveFolderStructure) as a tree of MBOX files with
// ".sbd" subfolders and summaries, rooted at the destination name.
//
// Resuming writes every message exactly once: before a batch of messages is
// appended to a folder file the run records their intents with the size the
// file had; their keys follow once the batch is on disk. A later run cuts
// every file back to the size of its oldest open intent before it writes
// anything, so messages that were written (wholly or in part) but whose keys
// were not yet recorded are written again, once. A batch that fails to
// write is cut back at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/export_filters.h"
#include "engine/messaging/indexed.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/engine_log.h"

namespace qx {

inline constexpr std::string_view kThunderbirdInUse =
    "Thunderbird Export Error: the profile is in use; close Thunderbird first.";

// Runs on a blocking thread. `base_folder` exists; `destination` is a safe
// folder name. Answers {"success": true, "message": ...} or {"error": ...}.
nlohmann::json migrate_pst_to_thunderbird(const std::vector<std::shared_ptr<IndexedStore>>& archives,
                                          const ExportFilters& options, const std::filesystem::path& base_folder,
                                          const std::string& destination, const ProgressReporter& reporter,
                                          const CancellationToken& token);

// The command: request checks, the profile, the archives, then the run on
// the blocking pool.
asio::awaitable<nlohmann::json> export_thunderbird_command(EngineCommandContext& ctx);

}  // namespace qx

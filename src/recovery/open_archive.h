// Opening an archive for browsing: a store held by the session cache, else
// the volume an earlier recovery produced, else the file itself through the
// reader, else a recovery job whose first volume is then opened. Opens of one
// archive path are serialised through the cache's pending entries.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/cancellation.h"
#include "src/engine_dispatch/engine_log.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/engine_dispatch/routes.h"

namespace qx {

struct IndexedStore;

using OpenStoreResult = std::expected<std::shared_ptr<IndexedStore>, std::string>;

// `archive_path` is PstPath as sent (the cache key). `token` is the job's
// token when the command holds a slot; a recovery started without one runs
// as a side job (EngineState::side_recoveries): it never cancels a slot's
// job nor is cancelled by one, and cancel_command reaches it too. A
// command waiting for another command's open of the same path wakes when its
// own token is cancelled.
asio::awaitable<OpenStoreResult> open_pst_or_recover(std::string archive_path, std::optional<CancellationToken> token,
                                                     EngineState& engine, const ProgressReporter& reporter,
                                                     std::optional<ScanMode> scan_mode, bool is_corrupt);

// The engine's session state, which the start-up code creates.
ArchiveSessionState& session_state_of(EngineState& engine);

}  // namespace qx

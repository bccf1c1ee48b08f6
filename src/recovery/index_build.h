// Background search-index builds of opened archives. Each build is
// registered in the session state under the archive's cache key with its own
// token, so that evicting or removing the archive cancels it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "src/recovery/session_state.h"

namespace qx {

// What actually builds an index: set once at start-up by the search module.
// Runs the build in the background and returns at once; it must stop when
// the token is cancelled.
using IndexBuildStarter = std::function<void(std::shared_ptr<IndexedStore> store, std::string opened_path,
                                             CancellationToken token)>;
void set_index_build_starter(IndexBuildStarter starter);

// Registers a build under `key` (cancelling any earlier one) and starts it
// when a starter is installed. Takes the lock itself.
void start_index_build(ArchiveSessionState& state, const std::string& key, std::shared_ptr<IndexedStore> store,
                       const std::string& opened_path);

}  // namespace qx

// Stand-in for the workspace clean-up until the recovery engine's workspace
// rules are part of the build: nothing is deleted and nothing is counted.
#include "src/recovery/workspace.h"

namespace qx {

nlohmann::json cleanup_recovery_workspace_files(ArchiveSessionState& state, bool prompt) {
  return {{"success", true}, {"filesRemoved", 0}, {"bytesFreed", 0}};
}

}  // namespace qx

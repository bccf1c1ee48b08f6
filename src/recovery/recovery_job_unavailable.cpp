// Stand-in for the recovery engine until it is part of the build: every job
// ends with a clear error (and its error lines), so that damaged archives
// fail to open with an explanation instead of hanging or crashing. Replace
// this file with the real job.
#include "src/recovery/recovery_job.h"
#include "src/recovery/path_text.h"

namespace qx {

bool recovery_engine_available() { return false; }

RecoveryOutcome run_recovery_job(bool deep, const std::filesystem::path& source,
                                 const std::optional<std::filesystem::path>& workspace, std::uint64_t volume_size_limit,
                                 const AppHandle& app, const std::optional<CancellationToken>& token) {
  if (token && token->is_cancelled()) return std::unexpected(std::string("Recovery cancelled by user"));
  return std::unexpected(recovery_error_end(app, lossy_path_text(source), deep,
                                            "The forensic recovery engine is not available in this build."));
}

}  // namespace qx

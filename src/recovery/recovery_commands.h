// The engine commands of the recovery workspace.
#pragma once

namespace qx {

class EngineCommandRegistry;

// remove-pst.
void register_recovery_commands(EngineCommandRegistry& registry);

}  // namespace qx

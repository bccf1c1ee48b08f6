// Registration of the migration commands: Thunderbird profiles and export,
// and the checkpoint check.
#pragma once

#include "src/engine_dispatch/command_registry.h"

namespace qx {

void register_migrate_commands(EngineCommandRegistry& registry);

}  // namespace qx

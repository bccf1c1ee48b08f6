// The export-pst engine command: reads the options, checks the request,
// prepares the destination folder, opens (or recovers) every source through
// the session cache, and runs the export on the blocking pool while the
// export job slot is held.
#pragma once

#include <nlohmann/json.hpp>

#include "src/engine_dispatch/asio.h"
#include "src/engine_dispatch/command_registry.h"

namespace qx {

asio::awaitable<nlohmann::json> export_pst_command(EngineCommandContext& ctx);

// Installs export-pst into the dispatcher's table.
void register_export_commands(EngineCommandRegistry& registry);

// The base name of the outputs: the first source's file stem made safe as
// a file name, or "Outlook_Export" when it has none.
std::string export_base_name(std::string_view first_source);

}  // namespace qx

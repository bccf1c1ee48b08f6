#include "src/recovery/recovery_commands.h"

#include "src/engine_dispatch/blocking_pool.h"
#include "src/engine_dispatch/command_registry.h"
#include "src/engine_dispatch/engine_state.h"
#include "src/recovery/workspace.h"

namespace qx {

void register_recovery_commands(EngineCommandRegistry& registry) {
  registry.add("remove-pst", [](EngineCommandContext& ctx) -> asio::awaitable<nlohmann::json> {
    std::shared_ptr<ArchiveSessionState> state = ctx.engine.session_state;
    std::string path = ctx.request.PstPath;
    auto job = [state, path] { return remove_pst_command(*state, path); };
    auto reply = co_await run_blocking(*ctx.engine.blocking_pool, job);
    if (!reply) co_return nlohmann::json{{"error", "remove-pst failed: " + reply.error()}};
    co_return *reply;
  });
}

}  // namespace qx
